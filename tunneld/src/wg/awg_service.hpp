#pragma once
// AmneziaWG tunnels run as services of their own that run our launcher with the configuration.
// Registering them comes with the AmneziaWG launcher; until then installing reports that.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "tessaline/common/error.hpp"

namespace tessaline::tunneld::wg {

inline constexpr std::string_view kAmneziaServicePrefix = "TessalineAWG$";

// Registers and starts "TessalineAWG$<name>" for the written configuration file.
asio::awaitable<Result<void>> install_awg_tunnel(std::string name, std::filesystem::path conf_path,
                                                 std::optional<std::filesystem::path> install_dir);
// Stops and deletes the service; a missing service counts as removed.
asio::awaitable<Result<void>> uninstall_awg_service(std::string service_name);

}  // namespace tessaline::tunneld::wg
