/*
 * Answers netsh command lines the way netsh prints them, CRLF endings included, acting on the
 * Machine. run_netsh picks a handler by the leading words; each handler checks the exact shape of
 * its arguments, answers "not found" for anything else, and only then applies the scenario's
 * injected exit code. Changes read the whole list from the machine, edit it and write it all back.
 */
#include "netsh_tool.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "addresses.hpp"

namespace tessaline::standins {
namespace {

using Args = std::vector<std::string>;

ToolAnswer not_found(const Args& args) {
  std::string command;
  // Joins the arguments with single spaces, as netsh echoes the command it did not know.
  for (const auto& a : args) command += (command.empty() ? "" : " ") + a;
  return {1, "The following command was not found: " + command + ".\r\n", ""};
}

ToolAnswer no_adapter() { return {1, "The interface does not exist.\r\n\r\n", ""}; }
ToolAnswer ok() { return {0, "Ok.\r\n\r\n", ""}; }

// "key=value" with the given key, else none.
std::optional<std::string> value_of(std::string_view arg, std::string_view key) {
  // The key must be followed by '=': value_of("name=eth0", "name") gives "eth0", "names=x" gives
  // none, and "name=" gives an empty value.
  if (arg.size() <= key.size() || !arg.starts_with(key) || arg[key.size()] != '=') return std::nullopt;
  return std::string(arg.substr(key.size() + 1));
}

bool address_of_family(std::string_view family, std::string_view address) {
  // Anything but "ipv4" is checked as IPv6; run_netsh only passes "ipv4" or "ipv6".
  return family == "ipv4" ? is_ipv4(address) : is_ipv6(address);
}

ToolAnswer show_interface(const Args& args, Machine& machine) {
  // interface show interface name=<adapter>
  const auto name = args.size() == 4 && args[2] == "interface" ? value_of(args[3], "name") : std::nullopt;
  if (!name) return not_found(args);
  // Counts as one check of the adapter, even though nothing is changed.
  if (!machine.check_adapter(*name)) return no_adapter();
  return {0,
          "\r\n" + *name +
              "\r\n   Type:                 Dedicated\r\n   Administrative state: Enabled\r\n"
              "   Connect state:        Connected\r\n\r\n",
          ""};
}

// Replaces the adapter's list of the family by what `change` makes of it.
template <class Change>
void change_dns(Machine& machine, const std::string& adapter, const std::string& family, Change change) {
  auto entries = machine.adapter_dns();
  auto found = std::find_if(entries.begin(), entries.end(),
                            [&](const AdapterDns& e) { return e.adapter == adapter && e.family == family; });
  // An adapter and family with no entry yet get an empty one, which the change then fills and
  // which is written back with the rest.
  if (found == entries.end()) found = entries.insert(entries.end(), AdapterDns{adapter, family, {}});
  change(found->servers);
  machine.set_adapter_dns(entries);
}

ToolAnswer set_dns(const Args& args, const ToolScenario& scenario, Machine& machine) {
  // interface <family> set dnsservers name=<adapter> static <address> primary validate=no
  const std::string& family = args[1];
  const auto name = args.size() == 9 ? value_of(args[4], "name") : std::nullopt;
  // When the count is not 9, name is empty and the short-circuit keeps args[5] to args[8] from
  // being read.
  if (!name || args[5] != "static" || args[7] != "primary" || args[8] != "validate=no") return not_found(args);
  // The address is checked before the injected exit code and the adapter, so a bad address wins
  // over both.
  if (!address_of_family(family, args[6])) return {1, "The specified DNS server address is not valid.\r\n\r\n", ""};
  if (scenario.netsh_set_exit != 0) return {scenario.netsh_set_exit, "The parameter is incorrect.\r\n\r\n", ""};
  if (!machine.check_adapter(*name)) return no_adapter();
  change_dns(machine, *name, family, [&](std::vector<std::string>& servers) { servers = {args[6]}; });
  return {0, "", ""};
}

ToolAnswer add_dns(const Args& args, const ToolScenario& scenario, Machine& machine) {
  // interface <family> add dnsservers name=<adapter> <address> index=<k> validate=no
  const std::string& family = args[1];
  const auto name = args.size() == 8 ? value_of(args[4], "name") : std::nullopt;
  const auto index_text = args.size() == 8 ? value_of(args[6], "index") : std::nullopt;
  if (!name || !index_text || args[7] != "validate=no") return not_found(args);
  std::size_t index = 0;
  const auto [end, ec] = std::from_chars(index_text->data(), index_text->data() + index_text->size(), index);
  // The index is 1-based and must be all digits: "index=0", "index=2x" and "index=-1" all count as
  // an unknown command.
  if (ec != std::errc{} || end != index_text->data() + index_text->size() || index < 1) return not_found(args);
  if (!address_of_family(family, args[5])) return {1, "The specified DNS server address is not valid.\r\n\r\n", ""};
  if (scenario.netsh_add_exit != 0) return {scenario.netsh_add_exit, "The parameter is incorrect.\r\n\r\n", ""};
  if (!machine.check_adapter(*name)) return no_adapter();
  change_dns(machine, *name, family, [&](std::vector<std::string>& servers) {
    // An index past the end appends: with one server and index=5, at = min(4, 1) = 1, so the new
    // address goes last; index=1 puts it first.
    const auto at = std::min(index - 1, servers.size());
    servers.insert(servers.begin() + static_cast<std::ptrdiff_t>(at), args[5]);
  });
  return {0, "", ""};
}

ToolAnswer add_rule(const Args& args, const ToolScenario& scenario, Machine& machine) {
  // advfirewall firewall add rule name=<n> dir=out action=block enable=yes profile=any [remoteip=<ranges>]
  //   [protocol=<p>] [remoteport=<ports>]
  FirewallRule rule;
  const std::pair<std::string_view, std::string*> keys[] = {
      {"name", &rule.name},       {"dir", &rule.dir},           {"action", &rule.action},
      {"enable", &rule.enable},   {"profile", &rule.profile},   {"remoteip", &rule.remoteip},
      {"protocol", &rule.protocol}, {"remoteport", &rule.remoteport}};
  // Arguments from the fifth on must each be a known key=value; a repeated key keeps its last
  // value, and any other word makes the command unknown.
  for (std::size_t i = 4; i < args.size(); ++i) {
    bool known = false;
    for (const auto& [key, field] : keys) {
      if (auto value = value_of(args[i], key)) {
        *field = *value;
        known = true;
      }
    }
    if (!known) return not_found(args);
  }
  // Only name, dir and action are required; an omitted remoteip, protocol or remoteport stays
  // empty, meaning any.
  if (rule.name.empty() || rule.dir.empty() || rule.action.empty()) return not_found(args);
  // As netsh: ports only with TCP or UDP.
  if (!rule.remoteport.empty() && rule.protocol != "tcp" && rule.protocol != "udp") {
    return {1, "The parameter is incorrect.\r\n\r\n", ""};
  }
  if (scenario.firewall_add_exit != 0) return {scenario.firewall_add_exit, "The parameter is incorrect.\r\n\r\n", ""};
  auto rules = machine.firewall_rules();
  // Appended even when a rule of that name exists, so one name can cover several rules.
  rules.push_back(rule);
  machine.set_firewall_rules(rules);
  return ok();
}

ToolAnswer delete_rule(const Args& args, const ToolScenario& scenario, Machine& machine) {
  // advfirewall firewall delete rule name=<n>
  const auto name = args.size() == 5 ? value_of(args[4], "name") : std::nullopt;
  if (!name) return not_found(args);
  // The injected exit code applies before the rules are looked at, whether or not any match.
  if (scenario.firewall_delete_exit != 0) {
    return {scenario.firewall_delete_exit, "The parameter is incorrect.\r\n\r\n", ""};
  }
  auto rules = machine.firewall_rules();
  // Removes every rule of that name; with none removed the list is not written back.
  const auto removed = std::erase_if(rules, [&](const FirewallRule& r) { return r.name == *name; });
  if (removed == 0) return {1, "\r\nNo rules match the specified criteria.\r\n\r\n", ""};
  machine.set_firewall_rules(rules);
  return {0, "\r\nDeleted " + std::to_string(removed) + " rule(s).\r\nOk.\r\n\r\n", ""};
}

ToolAnswer show_rule(const Args& args, Machine& machine) {
  // advfirewall firewall show rule name=<n>
  const auto name = args.size() == 5 ? value_of(args[4], "name") : std::nullopt;
  if (!name) return not_found(args);
  std::string out;
  for (const auto& rule : machine.firewall_rules()) {
    // One block per matching rule, so a name shared by several rules prints that many blocks.
    if (rule.name == *name) out += "\r\nRule Name:                            " + rule.name + "\r\n";
  }
  if (out.empty()) return {1, "No rules match the specified criteria.\r\n", ""};
  return {0, out + "Ok.\r\n\r\n", ""};
}

}  // namespace

ToolAnswer run_netsh(const Args& args, const ToolScenario& scenario, Machine& machine) {
  if (args.size() >= 2 && args[0] == "interface" && args[1] == "show") return show_interface(args, machine);
  if (args.size() >= 4 && args[0] == "interface" && (args[1] == "ipv4" || args[1] == "ipv6") &&
      args[3] == "dnsservers") {
    if (args[2] == "set") return set_dns(args, scenario, machine);
    if (args[2] == "add") return add_dns(args, scenario, machine);
  }
  if (args.size() >= 4 && args[0] == "advfirewall" && args[1] == "firewall" && args[3] == "rule") {
    if (args[2] == "add") return add_rule(args, scenario, machine);
    if (args[2] == "delete") return delete_rule(args, scenario, machine);
    if (args[2] == "show") return show_rule(args, machine);
  }
  // Command lines matching no handler, such as another interface subcommand, get netsh's "not
  // found" answer.
  return not_found(args);
}

}  // namespace tessaline::standins
