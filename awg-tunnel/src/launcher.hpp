#pragma once
// The launcher run by each AmneziaWG tunnel's service: log set-up, arguments, configuration,
// tunnel library, and the library call that carries the tunnel until the service stops.

#include <span>
#include <string>

namespace tessaline::awg_tunnel {

enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 2,
  kExitLibraryMissing = 3,
  kExitLoadFailed = 4,
  kExitNoExport = 5,
  kExitTunnelFailed = 6,
  kExitConfUnreadable = 7,
};

// Returns 0 after a successful tunnel; every failure ends the process at once with its code.
int run_launcher(std::span<const std::string> args);

}  // namespace tessaline::awg_tunnel
