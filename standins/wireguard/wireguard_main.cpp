// Stand-in for the outside WireGuard manager tool.
#include <iostream>
#include <string>
#include <vector>

#include "service_entry.hpp"
#include "standin_state.hpp"
#include "tessaline/platform/paths.hpp"
#include "tunnel_service.hpp"

namespace {

// The platform's path of the running executable, or argv[0] when that lookup fails; it becomes the
// program the created service runs.
std::string self_path(const char* argv0) {
  const auto exe = tessaline::platform::current_executable();
  return exe ? exe->string() : std::string(argv0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessaline::standins;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The service's own process is dispatched before record_call, so its runs are not written to the
  // call log.
  if (args.size() == 2 && args[0] == "/tunnelservice") return run_as_tunnel_service(args[1]);
  record_call("wireguard", args);
  if (args.size() == 2 && args[0] == "/installtunnelservice")
    return install_tunnel_service(self_path(argv[0]), args[1]);
  if (args.size() == 2 && args[0] == "/uninstalltunnelservice") return uninstall_tunnel_service(args[1]);
  std::cerr << "Usage: wireguard /installtunnelservice CONFIG_PATH | /uninstalltunnelservice TUNNEL_NAME\n";
  return 1;
}
