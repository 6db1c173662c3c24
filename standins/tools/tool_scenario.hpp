#pragma once
// What a test asks of the stand-ins for route, netsh and powershell: key=value lines in the same
// "scenario" file the WireGuard stand-ins read (each side ignores the other's keys).
//
//   adapter=service|present|absent|after:<n>   whether "netsh interface show interface" finds the
//                              tunnel's adapter: while its tunnel service runs (default), always,
//                              never, or from the n-th check on
//   route_add_exit=, route_delete_exit=        exit code of "route add" / "route delete" (nothing
//                              changes unless 0)
//   netsh_set_exit=, netsh_add_exit=           exit codes of "set dnsservers" / "add dnsservers"
//   firewall_add_exit=, firewall_delete_exit=  exit codes of the firewall rule commands
//   nrpt_add_exit=                             exit code of the script that adds an NRPT rule
//   machine_dns=<address>,...                  the DNS servers of the machine's own network
//                              adapter, as the DNS server query lists them (default: one server,
//                              192.0.2.53; empty: none)
//   machine_dns_exit=                          exit code of the DNS server query
//   route_delay_ms=, netsh_delay_ms=, powershell_delay_ms=   how long each call takes
//   route_on_link=<text>                       how "route print" words an on-link gateway, as an
//                              edition in another language does (default "On-link")

#include <string>
#include <string_view>
#include <vector>

namespace tessaline::standins {

enum class AdapterMode { WhileServiceRuns, Present, Absent, AfterChecks };

struct ToolScenario {
  AdapterMode adapter = AdapterMode::WhileServiceRuns;
  int adapter_after = 0;
  int route_add_exit = 0;
  int route_delete_exit = 0;
  int netsh_set_exit = 0;
  int netsh_add_exit = 0;
  int firewall_add_exit = 0;
  int firewall_delete_exit = 0;
  int nrpt_add_exit = 0;
  std::vector<std::string> machine_dns{"192.0.2.53"};
  int machine_dns_exit = 0;
  int route_delay_ms = 0;
  int netsh_delay_ms = 0;
  int powershell_delay_ms = 0;
  std::string route_on_link = "On-link";
  bool operator==(const ToolScenario&) const = default;
};

// Unknown keys and unreadable values are ignored.
ToolScenario parse_tool_scenario(std::string_view text);
// The "scenario" file of the stand-in folder; defaults when there is none.
ToolScenario load_tool_scenario();

}  // namespace tessaline::standins
