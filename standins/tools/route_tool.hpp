#pragma once
// The route tool's stand-in: "print", "add" and "delete" with the Windows syntax and layout.

#include <string>
#include <vector>

#include "machine.hpp"
#include "tool_scenario.hpp"

namespace tessaline::standins {

ToolAnswer run_route(const std::vector<std::string>& args, const ToolScenario& scenario, Machine& machine);

// The IPv4 route table as "route print -4 [filter]" shows it, CR LF line ends: each interface's
// route of its own address too, and on-link gateways in the given words.
std::string format_route_table(const std::vector<Route>& routes, std::string_view filter,
                               std::string_view on_link = "On-link");

}  // namespace tessaline::standins
