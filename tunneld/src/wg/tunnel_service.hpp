#pragma once
// Installing and removing a tunnel: its configuration file and its tunnel service.

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "tessaline/common/error.hpp"
#include "tessaline/common/pipe_protocol.hpp"
#include "wg/awg_service.hpp"

namespace tessaline::tunneld::wg {

// wireguard.exe's install and removal do service-manager work: longer than other tools.
inline constexpr std::chrono::milliseconds kServiceToolLimit{60'000};

struct TunnelServiceOptions {
  // The installation folder; by default the folder of the running program.
  std::optional<std::filesystem::path> install_dir;
  // How long a removed WireGuard tunnel is given to go away.
  std::chrono::milliseconds uninstall_pause{1000};
  // wireguard.exe still running after this is ended and the call fails.
  std::chrono::milliseconds service_tool_limit = kServiceToolLimit;
  // The waits of the AmneziaWG service work.
  AwgServiceTimings awg{};
};

// Writes the configuration file and installs and starts the tunnel's service.
asio::awaitable<Result<void>> install_tunnel(std::string name, protocol::Flavor flavor, std::string conf,
                                             TunnelServiceOptions options = {});

// Removes the tunnel's name-resolution rule and its service.
asio::awaitable<Result<void>> uninstall_tunnel(std::string name, protocol::Flavor flavor,
                                               TunnelServiceOptions options = {});

// True only when the service manager says the tunnel's service is not registered, stopped or
// stopping (a failed query is false); blocking.
bool tunnel_service_down(const std::string& name, protocol::Flavor flavor);

}  // namespace tessaline::tunneld::wg
