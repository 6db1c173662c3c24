#pragma once
// AmneziaWG tunnels run as services of their own: each runs our launcher with "/tunnelservice"
// and the tunnel's configuration file, and the launcher hands the tunnel to the tunnel library.

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "tessaline/common/error.hpp"

namespace tessaline::tunneld::wg {

struct AwgServiceTimings {
  // A reinstall waits until the old service has stopped and is gone, at most this long...
  std::chrono::milliseconds reinstall_limit{10000};
  // ...checking this often; an uninstall checks as often whether the service has stopped.
  std::chrono::milliseconds poll{50};
  // How long an uninstall gives the service to stop before the delete request.
  std::chrono::milliseconds uninstall_pause{400};
};

// "<dir>/tessaline-awg-tunnel", else "<dir>/vendor/awg/tessaline-awg-tunnel", resolved; only a
// file whose resolved path lies inside the installation folder counts.
Result<std::filesystem::path> locate_awg_launcher_in(const std::filesystem::path& install_dir);
Result<std::filesystem::path> locate_awg_launcher();

// The service's command line: launcher, "/tunnelservice", configuration file, each quoted.
std::string awg_service_command_line(const std::filesystem::path& launcher, const std::filesystem::path& conf_path);

// Blocking. Replaces any service of that name (waiting until the old one is gone), creates,
// sets the SID type and starts the new one.
Result<void> install_awg_service(const std::string& service_name, const std::string& display_name,
                                 const std::filesystem::path& launcher, const std::filesystem::path& conf_path,
                                 const AwgServiceTimings& timings = {});
// Blocking. Stops and deletes the service; a missing one counts as removed, one that is left
// running is an error.
Result<void> uninstall_awg_service(const std::string& service_name, const AwgServiceTimings& timings = {});

// The AmneziaWG steps of installing a tunnel, after its configuration file is written.
asio::awaitable<Result<void>> install_awg_tunnel(std::string name, std::filesystem::path conf_path,
                                                 std::optional<std::filesystem::path> install_dir,
                                                 AwgServiceTimings timings = {});
// The service work of uninstalling an AmneziaWG tunnel, on a blocking thread.
asio::awaitable<Result<void>> uninstall_awg_tunnel_service(std::string service_name, AwgServiceTimings timings = {});

}  // namespace tessaline::tunneld::wg
