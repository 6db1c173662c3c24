#pragma once
// The netsh stand-in: the adapter check, the adapter's DNS servers and the firewall rule commands.

#include <string>
#include <vector>

#include "machine.hpp"
#include "tool_scenario.hpp"

namespace tessaline::standins {

ToolAnswer run_netsh(const std::vector<std::string>& args, const ToolScenario& scenario, Machine& machine);

}  // namespace tessaline::standins
