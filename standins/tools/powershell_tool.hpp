#pragma once
// The PowerShell stand-in: it runs only the scripts the tunnel service sends (the three NRPT
// scripts: remove the rules of one comment, remove them and add one, remove every rule whose
// comment matches a pattern; and the query of every adapter's DNS servers) and refuses any other.

#include <optional>
#include <string>
#include <vector>

#include "machine.hpp"
#include "tool_scenario.hpp"

namespace tessaline::standins {

struct NrptScript {
  enum class Kind { RemoveByComment, ReplaceRule, RemoveByPattern } kind;
  std::string comment;  // the -eq comment, or the -like pattern
  std::string servers;  // ReplaceRule: the -NameServers text
  std::string new_comment;
};

// Recognises the script exactly; none for anything else.
std::optional<NrptScript> parse_nrpt_script(std::string_view script);

// The DNS server query, as the service sends it: one "<adapter><TAB><address>" line per server.
inline constexpr std::string_view kDnsServerQuery =
    "Get-DnsClientServerAddress | ForEach-Object { $alias = $_.InterfaceAlias; "
    "$_.ServerAddresses | ForEach-Object { $alias + \"`t\" + $_ } }";
// The alias of the machine's own network adapter in the query's answer.
inline constexpr std::string_view kMachineAdapter = "Ethernet";

ToolAnswer run_powershell(const std::vector<std::string>& args, const ToolScenario& scenario, Machine& machine);

}  // namespace tessaline::standins
