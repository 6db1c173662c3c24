/*
 * Forces a tunnel's DNS servers. apply_dns reads the tunnel's configuration file and takes the
 * first DNS line's entries. It keeps only address literals, drops servers that would be asked
 * outside the tunnel and caps the list at sixteen. It then sets the servers on the adapter with
 * netsh and adds an all-names policy rule with PowerShell. The StillActive callback is asked
 * between tool calls, so a tunnel taken down meanwhile gets no further commands and never gets the
 * rule. Adapter and rule failures are only logged; an unreadable file is the one failure returned.
 */
#include "dns/dns.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "dns/dns_servers.hpp"
#include "net/address_text.hpp"
#include "routes/routes.hpp"
#include "log/log.hpp"
#include "tessaline/common/line.hpp"
#include "tessaline/platform/os_error.hpp"
#include "wg/tunnel_files.hpp"

namespace tessaline::tunneld::dns {
namespace {

// Every rule this service adds carries this prefix plus the tunnel name as its comment; that
// comment is how both removal scripts find the rules again.
constexpr std::string_view kNrptCommentPrefix = "Tessaline:";
// The servers a configuration may name; later ones are dropped.
constexpr std::size_t kMaxDnsServers = 16;
// Entries longer than the longest address text, or with control bytes, are not repeated in the log.
constexpr std::size_t kLoggableEntry = 45;
// Matches any rule whose comment has the prefix, whichever tunnel or earlier run added it; errors
// of the removal are silenced.
constexpr std::string_view kClearScript =
    "Get-DnsClientNrptRule | Where-Object { $_.Comment -like 'Tessaline:*' } | "
    "Remove-DnsClientNrptRule -Force -ErrorAction SilentlyContinue";

// Matches one tunnel's comment exactly; with errors silenced, a rule that is already gone is not a
// failure.
std::string remove_rule_script(const std::string& comment) {
  return "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq '" + comment +
         "' } | Remove-DnsClientNrptRule -Force -ErrorAction SilentlyContinue";
}

// Reads the whole file as bytes. A folder at the path reports EISDIR up front. errno is cleared
// before opening so that a stale value is not reported; when the stream sets none, ENOENT stands
// for a failed open and EIO for a failed read. Text that is not UTF-8 is refused.
Result<std::string> read_conf(const std::string& name) {
  const auto path = wg::tunnel_conf_path(name);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return fail("read conf for DNS apply: " + platform::errno_text(EISDIR));
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("read conf for DNS apply: " + platform::errno_text(errno ? errno : ENOENT));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("read conf for DNS apply: " + platform::errno_text(errno ? errno : EIO));
  if (!is_valid_utf8(text.str())) return fail("read conf for DNS apply: " + std::string(kInvalidUtf8Text));
  return text.str();
}

// Any byte below 0x20 or from 0x7f up makes the entry unloggable; only its length is logged then.
bool loggable(std::string_view entry) {
  if (entry.size() > kLoggableEntry) return false;
  for (const unsigned char c : entry) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// The gateway is looked up only when an IPv4 server could be it.
bool has_ipv4_server(const std::vector<std::string>& servers) {
  // An entry without ':' is IPv4. An IPv6 entry counts only when it is IPv4-mapped, since
  // is_unusable_server compares that against the gateway too.
  for (const auto& server : servers) {
    if (!is_ipv6_entry(server) || net::mapped_ipv4(server)) return true;
  }
  return false;
}

// Every entry is checked now, not only the first sixteen: the lines stay as few as before.
void warn_rejected(const std::string& name, const std::vector<std::string>& rejected) {
  // Beyond sixteen rejected entries, only the count of the rest is logged. For example, 20
  // rejected give one line with entries=4 and then sixteen per-entry lines.
  if (rejected.size() > kMaxDnsServers) {
    logging::log_event(logging::Level::Warn, logging::kWgTarget, "more DNS entries are not IP addresses; dropped",
                       {logging::text("name", name), logging::number("entries", rejected.size() - kMaxDnsServers)});
  }
  for (const auto& entry : std::span(rejected).first(std::min(rejected.size(), kMaxDnsServers))) {
    if (loggable(entry)) {
      logging::log_event(logging::Level::Warn, logging::kWgTarget, "DNS entry is not an IP address; dropped",
                         {logging::text("name", name), logging::text("entry", entry)});
    } else {
      logging::log_event(logging::Level::Warn, logging::kWgTarget, "DNS entry is not an IP address; dropped",
                         {logging::text("name", name), logging::number("entry_bytes", entry.size())});
    }
  }
}

// Argument lists are built outside the coroutines: GCC 12 miscompiles braced lists inside them.
std::vector<std::string> show_args(const std::string& name) {
  return {"interface", "show", "interface", "name=" + name};
}

std::vector<std::string> set_args(const std::string& family, const std::string& name, const std::string& ip) {
  return {"interface", family, "set", "dnsservers", "name=" + name, "static", ip, "primary", "validate=no"};
}

std::vector<std::string> add_args(const std::string& family, const std::string& name, const std::string& ip,
                                  std::size_t k) {
  // index=k places the k-th server (1-based) in the family's list; three servers give adds with
  // index=2 and index=3 behind the one set first.
  return {"interface", family, "add", "dnsservers", "name=" + name, ip, fmt::format("index={}", k), "validate=no"};
}

std::pair<std::vector<std::string>, std::vector<std::string>> split_families(const std::vector<std::string>& servers) {
  std::pair<std::vector<std::string>, std::vector<std::string>> families;
  // Any entry with ':' goes to the IPv6 list (second), every other one to IPv4 (first), with order
  // kept within each. An IPv4-mapped literal is therefore set as IPv6.
  for (const auto& server : servers) (is_ipv6_entry(server) ? families.second : families.first).push_back(server);
  return families;
}

// The script removes the tunnel's old rule first, so a re-apply replaces it rather than adding a
// second one. -ErrorAction Stop makes a failed add a terminating error, unlike the silenced
// removal.
std::string nrpt_add_script(const std::string& name, const std::vector<std::string>& servers) {
  const std::string comment = std::string(kNrptCommentPrefix) + name;
  std::string joined;
  for (const auto& server : servers) joined += (joined.empty() ? "" : ",") + server;
  return remove_rule_script(comment) + " ; Add-DnsClientNrptRule -Namespace '.' -NameServers '" + joined +
         "' -Comment '" + comment + "' -ErrorAction Stop | Out-Null";
}

// The timer is bound to the caller's executor, so the coroutine resumes where it was running.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Result<void> no_longer_active(const std::string& name) { return fail("tunnel '" + name + "' is no longer active"); }

// One family's servers: the first is set, the others added behind it. Stops between two commands
// once the tunnel is no longer the active one.
asio::awaitable<Result<void>> set_family(const std::string& name, std::string_view family,
                                         const std::vector<std::string>& servers, const StillActive& still_active,
                                         const DnsOptions& options) {
  // Precondition: servers is not empty, since servers[0] is read. Callers only pass a non-empty
  // family.
  const std::string fam(family);
  const auto set =
      co_await tools::run_tool("netsh", set_args(fam, name, servers[0]), platform::ChildOutput::Inherit, options.tools);
  if (!set) co_return fail("netsh set " + fam + ": " + set.error().message);
  // A failed spawn or a nonzero exit of the first set aborts the family. A failed extra add below
  // is only logged, so the servers already set stay in place.
  if (!set->status.success()) {
    co_return fail("netsh set dnsservers " + fam + " returned " + platform::exit_status_text(set->status));
  }
  // k is 1-based and starts at 2, so servers[k - 1] is the k-th server and k is also its netsh
  // index.
  for (std::size_t k = 2; k <= servers.size(); ++k) {
    if (!still_active()) co_return no_longer_active(name);
    const std::string& ip = servers[k - 1];
    const auto add =
        co_await tools::run_tool("netsh", add_args(fam, name, ip, k), platform::ChildOutput::Inherit, options.tools);
    if (!add) co_return fail("netsh add " + fam + ": " + add.error().message);
    if (!add->status.success()) {
      logging::log_event(logging::Level::Warn, logging::kWgTarget,
                         "netsh add dnsservers extra returned " + platform::exit_status_text(add->status),
                         {logging::text("name", name), logging::text("ip", ip)});
    }
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> wait_for_adapter(const std::string& name, const StillActive& still_active,
                                               const DnsOptions& options) {
  // Each try asks whether the tunnel is still active, runs netsh show and sleeps adapter_poll on a
  // miss; with the defaults that is 15 tries 200 ms apart.
  for (int attempt = 0; attempt < options.adapter_tries; ++attempt) {
    if (!still_active()) co_return no_longer_active(name);
    const auto shown =
        co_await tools::run_tool("netsh", show_args(name), platform::ChildOutput::Capture, options.tools);
    if (!shown) co_return fail("netsh show: " + shown.error().message);
    // The adapter counts as present only when netsh succeeded and its captured output lacks "does
    // not exist". A failed spawn ends the wait at once instead of retrying.
    if (shown->status.success() && shown->out.find("does not exist") == std::string::npos) co_return Result<void>{};
    co_await sleep_for(options.adapter_poll);
  }
  co_return fail("adapter '" + name + "' did not appear within 3s of install");
}

asio::awaitable<Result<void>> apply_adapter_dns(const std::string& name, const std::vector<std::string>& servers,
                                                const StillActive& still_active, const DnsOptions& options) {
  // IPv4 is set before IPv6; a failed IPv4 step returns before IPv6 is touched.
  if (auto present = co_await wait_for_adapter(name, still_active, options); !present) co_return present;
  const auto families = split_families(servers);
  if (!families.first.empty()) {
    if (auto set = co_await set_family(name, "ipv4", families.first, still_active, options); !set) co_return set;
  }
  if (!families.second.empty()) {
    if (!still_active()) co_return no_longer_active(name);
    if (auto set = co_await set_family(name, "ipv6", families.second, still_active, options); !set) co_return set;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> install_nrpt_rule(const std::string& name, const std::vector<std::string>& servers,
                                                const tools::ToolOptions& options) {
  const auto ran = co_await tools::run_tool("powershell", tools::powershell_args(nrpt_add_script(name, servers)),
                                            platform::ChildOutput::Inherit, options);
  // A time-out is told apart from other run failures so that its message names the cmdlet rather
  // than the spawn. remove_nrpt_rule does the same.
  if (!ran && tools::timed_out(ran.error())) co_return fail("NRPT cmdlet failed: " + ran.error().message);
  if (!ran) co_return fail("spawn powershell: " + ran.error().message);
  if (!ran->status.success()) co_return fail("NRPT cmdlet exited " + platform::exit_status_text(ran->status));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> remove_nrpt_rule(const std::string& name, const tools::ToolOptions& options) {
  const auto ran = co_await tools::run_tool(
      "powershell", tools::powershell_args(remove_rule_script(std::string(kNrptCommentPrefix) + name)),
      platform::ChildOutput::Inherit, options);
  if (!ran && tools::timed_out(ran.error())) co_return fail("NRPT cmdlet failed: " + ran.error().message);
  if (!ran) co_return fail("spawn powershell: " + ran.error().message);
  if (!ran->status.success()) co_return fail("NRPT cmdlet exited " + platform::exit_status_text(ran->status));
  co_return Result<void>{};
}

// Options are taken by value, so the coroutine keeps its own copy after the caller's argument is
// gone; the tool's result is discarded.
asio::awaitable<void> clear_nrpt_rules(tools::ToolOptions options) {
  (void)co_await tools::run_tool("powershell", tools::powershell_args(std::string(kClearScript)),
                                 platform::ChildOutput::Inherit, options);
}

// Parameters are taken by value so they live as long as the coroutine frame across its
// suspensions.
asio::awaitable<Result<void>> apply_dns(std::string name, StillActive still_active, DnsOptions options) {
  const auto conf = read_conf(name);
  if (!conf) co_return std::unexpected(conf.error());
  const auto entries = parse_dns_servers(*conf);
  // No DNS line, or a line whose entries are all empty, leaves nothing to force and counts as
  // success.
  if (!entries) co_return Result<void>{};
  // Every entry is checked before the cut, so junk in front never pushes good servers out.
  const auto checked = keep_address_literals(*entries);
  warn_rejected(name, checked.rejected);
  std::optional<asio::ip::address_v4> gateway;
  // The gateway is looked up only when needed; without it, only the fixed kinds of address are
  // dropped.
  if (has_ipv4_server(checked.addresses)) gateway = co_await routes::default_gateway(options.tools);
  auto [servers, unusable] = drop_unusable_servers(checked.addresses, gateway);
  if (!unusable.empty()) {
    logging::log_event(logging::Level::Warn, logging::kWgTarget,
                       "DNS servers that would be asked outside the tunnel; dropped",
                       {logging::text("name", name), logging::display("dropped", format_server_list(unusable))});
  }
  // The cap comes after dropping unusable servers, so a dropped one never takes one of the sixteen
  // places. For example, 20 usable servers give kept=16, dropped=4.
  if (servers.size() > kMaxDnsServers) {
    // Each server costs a tool call in the life cycle; more than a few are of no use to a resolver.
    logging::log_event(logging::Level::Warn, logging::kWgTarget, "too many DNS servers; the rest are dropped",
                       {logging::text("name", name), logging::number("kept", kMaxDnsServers),
                        logging::number("dropped", servers.size() - kMaxDnsServers)});
    servers.resize(kMaxDnsServers);
  }
  // When every entry was rejected or dropped, no adapter is changed and no rule is added.
  if (servers.empty()) co_return Result<void>{};

  const auto adapter = co_await apply_adapter_dns(name, servers, still_active, options);
  // A tunnel taken down or replaced meanwhile must not get a rule: its servers are gone with it.
  if (!still_active()) {
    logging::log_event(logging::Level::Info, logging::kWgTarget, "tunnel no longer active; DNS forcing stopped",
                       {logging::text("name", name)});
    co_return Result<void>{};
  }
  // A failed adapter step still goes on to the rule, which by itself sends every name to the
  // servers.
  if (!adapter) {
    logging::log_event(logging::Level::Warn, logging::kWgTarget, "netsh DNS apply failed; adapter may use system DNS",
                       {logging::text("name", name), logging::text("error", adapter.error().message)});
  } else {
    logging::log_event(logging::Level::Info, logging::kWgTarget, "netsh DNS applied to adapter",
                       {logging::text("name", name), logging::display("dns_servers", format_server_list(servers))});
  }
  // A failed rule is logged, not returned: apply_dns succeeds either way.
  if (auto rule = co_await install_nrpt_rule(name, servers, options.tools); !rule) {
    logging::log_event(logging::Level::Warn, logging::kWgTarget, "NRPT rule add failed; expect DNS leaks",
                       {logging::text("name", name), logging::text("error", rule.error().message)});
  } else {
    logging::log_event(logging::Level::Info, logging::kWgTarget, "NRPT rule installed for all-namespace forcing",
                       {logging::text("name", name)});
  }
  co_return Result<void>{};
}

}  // namespace tessaline::tunneld::dns
