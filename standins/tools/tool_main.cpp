// One of the stand-ins for route, netsh and powershell, chosen by STANDIN_TOOL at build time.
// Every call is recorded; the answer comes from the test's scenario and the recorded machine.
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "live_machine.hpp"
#include "live_tunnel.hpp"
#include "netsh_tool.hpp"
#include "powershell_tool.hpp"
#include "record_machine.hpp"
#include "route_tool.hpp"
#include "standin_state.hpp"

int main(int argc, char** argv) {
  using namespace tessaline::standins;
  // A stand-in never outlives the service that ran it, so a test that ends the service leaves
  // nothing behind that still writes into its folder.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 1;
  const std::string tool = STANDIN_TOOL;
  const std::vector<std::string> args(argv + 1, argv + argc);
  record_call(tool, args);
  const ToolScenario scenario = load_tool_scenario();
  const int delay = tool == "route" ? scenario.route_delay_ms
                    : tool == "netsh" ? scenario.netsh_delay_ms
                                      : scenario.powershell_delay_ms;
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::unique_ptr<Machine> machine = open_record_machine(standin_dir(), scenario);
  // Live mode: the real network namespace the settings name (see standins/tools_live).
  if (const Scenario settings = load_scenario(""); settings.mode == Mode::Live) {
    if (auto entered = live::enter_netns(settings.netns); !entered) {
      std::cerr << tool << ": " << entered.error() << "\n";
      return 1;
    }
    machine = open_live_machine(std::move(machine), {settings.netns, settings.interface});
  }
  const ToolAnswer answer = tool == "route"   ? run_route(args, scenario, *machine)
                            : tool == "netsh" ? run_netsh(args, scenario, *machine)
                                              : run_powershell(args, scenario, *machine);
  std::cout << answer.out << std::flush;
  std::cerr << answer.err << std::flush;
  return answer.exit_code;
}
