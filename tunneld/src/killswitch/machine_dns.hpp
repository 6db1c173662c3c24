#pragma once
// Asks the machine for its DNS servers when the kill switch needs them (a look-up under the
// block), never ahead: they change as the machine moves between networks.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <vector>

#include "tessaline/common/error.hpp"
#include "tools/outside_tool.hpp"

namespace tessaline::tunneld::killswitch {

// The servers of every adapter but the tunnels' own (named after the configuration files in the
// tunnels folder), as read_dns_server_listing keeps them. An error when PowerShell cannot run,
// runs past its limit or fails.
asio::awaitable<Result<std::vector<asio::ip::address>>> machine_dns_servers(tools::ToolOptions options = {});

}  // namespace tessaline::tunneld::killswitch
