/*
 * Runs a PowerShell command line only when it carries the fixed flag head and a script that is the
 * DNS server query or one of three NRPT scripts recognised by exact text, and answers as the
 * cmdlets would. run_powershell checks the head and then either lists servers through
 * list_dns_servers or has parse_nrpt_script split the script with match into its quoted values.
 * The rules are read from the Machine once, filtered (by like for a pattern, by equality
 * otherwise), extended by one rule for a replace, and written back with one set_nrpt_rules call.
 */
#include "powershell_tool.hpp"

#include <algorithm>

#include "addresses.hpp"

namespace tessaline::standins {
namespace {

// The removal step's tail; the replace script's middle piece starts with it, so all three scripts
// share the same removal text.
constexpr std::string_view kRemoveTail = "' } | Remove-DnsClientNrptRule -Force -ErrorAction SilentlyContinue";

// Matches the script against literal pieces with a single-quoted value between each two; a value
// never holds a quote, so nothing can break out of it.
std::optional<std::vector<std::string>> match(std::string_view script, const std::vector<std::string_view>& pieces) {
  std::vector<std::string> values;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!script.starts_with(pieces[i])) return std::nullopt;
    script.remove_prefix(pieces[i].size());
    if (i + 1 == pieces.size()) break;
    // The value runs up to the first quote, and that quote stays in the script so the next piece
    // must begin with it; pieces {"a='", "'"} and script "a='x'" give the values {"x"}.
    const auto quote = script.find('\'');
    if (quote == std::string_view::npos) return std::nullopt;
    values.emplace_back(script.substr(0, quote));
    script.remove_prefix(quote);
  }
  // Any text after the last piece rejects the whole script, so an exact script with " ; more"
  // appended gives no match.
  if (!script.empty()) return std::nullopt;
  return values;
}

// PowerShell's -like with the wildcards '*' and '?'.
bool like(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  // '*' tries every split, from taking nothing up to the whole rest, so "T*" matches "T" and
  // "Tab".
  if (pattern.front() == '*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (like(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  // Characters are compared case-insensitively through tolower on unsigned char, so "t*" also
  // removes rules whose comment starts with "T".
  const bool same = pattern.front() == '?' || std::tolower(static_cast<unsigned char>(pattern.front())) ==
                                                  std::tolower(static_cast<unsigned char>(text.front()));
  return same && like(pattern.substr(1), text.substr(1));
}

bool valid_servers(std::string_view servers) {
  if (servers.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const auto comma = servers.find(',', start);
    const auto entry = servers.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!is_ipv4(entry) && !is_ipv6(entry)) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// Exit code 1 with the text on stderr, CR LF ended.
ToolAnswer refuse(std::string text) { return {1, "", text + "\r\n"}; }

// The machine's own adapter first, then each adapter that has servers of its own (a tunnel's).
ToolAnswer list_dns_servers(const ToolScenario& scenario, Machine& machine) {
  // A scenario exit code fails the query before any line is written, so stdout stays empty.
  if (scenario.machine_dns_exit != 0) {
    return {scenario.machine_dns_exit, "", "Get-DnsClientServerAddress : Access denied (scenario)\r\n"};
  }
  std::string out;
  // The machine's own servers come first under kMachineAdapter, then each adapter_dns entry in
  // stored order, one line per server.
  for (const auto& server : machine.machine_dns_servers()) out += std::string(kMachineAdapter) + "\t" + server + "\r\n";
  for (const auto& entry : machine.adapter_dns()) {
    for (const auto& server : entry.servers) out += entry.adapter + "\t" + server + "\r\n";
  }
  return {0, out, ""};
}

}  // namespace

std::optional<NrptScript> parse_nrpt_script(std::string_view script) {
  const std::string remove_head = "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq '";
  const std::string like_head = "Get-DnsClientNrptRule | Where-Object { $_.Comment -like '";
  // The remove script is tried first; a replace script shares its head but does not end at the
  // tail, so it falls through to the third match.
  if (auto v = match(script, {remove_head, kRemoveTail})) {
    return NrptScript{NrptScript::Kind::RemoveByComment, (*v)[0], "", ""};
  }
  if (auto v = match(script, {like_head, kRemoveTail})) {
    return NrptScript{NrptScript::Kind::RemoveByPattern, (*v)[0], "", ""};
  }
  const std::string add_middle =
      std::string(kRemoveTail) + " ; Add-DnsClientNrptRule -Namespace '.' -NameServers '";
  if (auto v = match(script, {remove_head, add_middle, "' -Comment '", "' -ErrorAction Stop | Out-Null"})) {
    // Values come in script order: the removed comment, the -NameServers text, the -Comment of the
    // new rule.
    return NrptScript{NrptScript::Kind::ReplaceRule, (*v)[0], (*v)[1], (*v)[2]};
  }
  return std::nullopt;
}

ToolAnswer run_powershell(const std::vector<std::string>& args, const ToolScenario& scenario, Machine& machine) {
  const std::vector<std::string> head{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"};
  // Exactly the five flags in this order, followed by one script argument; anything else is
  // refused.
  if (args.size() != head.size() + 1 || !std::equal(head.begin(), head.end(), args.begin())) {
    return refuse("powershell stand-in: expected -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command <script>");
  }
  // The query is compared whole, before parsing, so only its exact text lists servers.
  if (args.back() == kDnsServerQuery) return list_dns_servers(scenario, machine);
  const auto script = parse_nrpt_script(args.back());
  if (!script) return refuse("powershell stand-in: this script is not one the tunnel service sends; refused");

  // All three kinds remove first, so a replace drops the comment's old rules and appends the new
  // one at the end, after rules added since.
  auto rules = machine.nrpt_rules();
  if (script->kind == NrptScript::Kind::RemoveByPattern) {
    std::erase_if(rules, [&](const NrptRule& r) { return like(script->comment, r.comment); });
  } else {
    std::erase_if(rules, [&](const NrptRule& r) { return r.comment == script->comment; });
  }
  if (script->kind == NrptScript::Kind::ReplaceRule) {
    // On an add failure the removal is still written, as the script's removal step runs before
    // Add-DnsClientNrptRule fails.
    if (scenario.nrpt_add_exit != 0) {
      machine.set_nrpt_rules(rules);
      return {scenario.nrpt_add_exit, "", "Add-DnsClientNrptRule : Access denied (scenario)\r\n"};
    }
    if (!valid_servers(script->servers)) {
      machine.set_nrpt_rules(rules);
      return {1, "", "Add-DnsClientNrptRule : The parameter NameServers is not valid.\r\n"};
    }
    // The new rule always covers the namespace ".".
    rules.push_back({".", script->servers, script->new_comment});
  }
  machine.set_nrpt_rules(rules);
  return {0, "", ""};
}

}  // namespace tessaline::standins
