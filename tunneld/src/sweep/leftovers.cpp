/*
 * Sweeps, at start-up, the tunnel services an earlier run left behind, using the same steps as
 * cleanup-owned. Results go to the log rather than to a stream, and no exit code is produced. A
 * sweep that cannot begin logs one warning and returns, and a failure on one service does not stop
 * the others.
 */
#include "sweep/leftovers.hpp"

#include <system_error>

#include "log/log.hpp"
#include "sweep/cleanup.hpp"
#include "wg/tunnel_files.hpp"
#include "wg/vendor_tools.hpp"

namespace tessaline::tunneld::sweep {

namespace fs = std::filesystem;

void remove_leftover_tunnels() {
  // Both the reasons for stopping early and each unreadable tunnel entry go through this single
  // warning.
  const auto warn = [](const std::string& problem) {
    logging::log_event(logging::Level::Warn, logging::kMainTarget, "leftover tunnel services not removed",
                       {logging::text("error", problem)});
  };
  const auto install_dir = wg::installation_dir();
  if (!install_dir) return warn("cannot determine installation directory");
  const fs::path tunnels = wg::tunnels_dir();
  std::error_code ec;
  // Without a tunnels folder there is nothing to sweep; what stood in its place was said at start.
  if (!fs::is_directory(tunnels, ec)) return;
  const auto files = tunnel_files(tunnels, warn);
  if (!files) return warn(files.error().message);
  auto manager = platform::ServiceManager::open(platform::kManagerConnect);
  if (!manager) return warn(manager.error().message);
  for (const auto& file : *files) {
    // The program list is rebuilt for each file, and the service tried is the prefix plus the
    // file's stem.
    for (const auto& program : owned_programs(*install_dir)) {
      const std::string service = program.service_prefix + file.stem;
      // A service of that name that is not ours is left alone without a word.
      std::string problem;
      const auto outcome = remove_owned_service(*manager, service, program, file.path,
                                                [&problem](const std::string& text) { problem = text; });
      // Missing and Refused outcomes produce no log entry.
      if (outcome == SweepOutcome::Removed) {
        logging::log_event(logging::Level::Info, logging::kMainTarget, "removed leftover tunnel service",
                           {logging::text("service", service)});
      } else if (outcome == SweepOutcome::Failed) {
        logging::log_event(logging::Level::Warn, logging::kMainTarget, "leftover tunnel service not removed",
                           {logging::text("service", service), logging::text("error", problem)});
      }
    }
  }
}

}  // namespace tessaline::tunneld::sweep
