#pragma once
// The machine of the record mode, kept in files of the stand-in folder so that one test sees
// routes, adapter DNS, firewall rules, NRPT rules and tunnel services together:
//
//   routes          one route a line: destination, mask, gateway, interface, metric (blanks apart),
//                   the metric as Windows shows it: the route's own plus its interface's
//   adapter_dns     adapter, family and the comma-separated servers, tab-separated
//   firewall        name, dir, action, enable, profile, remoteip, tab-separated
//   nrpt            namespace, servers, comment, tab-separated
//   adapter_checks  adapter and the number of checks so far
//
// Tests seed "routes" with the rows they need and read the rest with the functions below.

#include <filesystem>
#include <memory>

#include "machine.hpp"
#include "tool_scenario.hpp"

namespace tessaline::standins {

// Holds the folder's lock for its lifetime, so concurrent tool calls act one after another.
std::unique_ptr<Machine> open_record_machine(const std::filesystem::path& dir, const ToolScenario& scenario);

std::vector<Route> read_routes(const std::filesystem::path& dir);
void write_routes(const std::filesystem::path& dir, const std::vector<Route>& routes);
std::vector<AdapterDns> read_adapter_dns(const std::filesystem::path& dir);
std::vector<FirewallRule> read_firewall_rules(const std::filesystem::path& dir);
std::vector<NrptRule> read_nrpt_rules(const std::filesystem::path& dir);

}  // namespace tessaline::standins
