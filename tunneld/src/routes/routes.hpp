#pragma once
// Host routes that keep an AmneziaWG tunnel's endpoint and the panel server outside the tunnel.

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <optional>
#include <string>

#include "routes/host_route_rules.hpp"
#include "tessaline/common/error.hpp"
#include "tools/outside_tool.hpp"

namespace tessaline::tunneld::routes {

// An IPv4 literal as it is, else the first IPv4 address the resolver gives; none otherwise.
asio::awaitable<std::optional<asio::ip::address_v4>> resolve_ipv4(std::string host);

// A /32 route for the address through the IPv4 default gateway. Addresses that must never be
// routed around the tunnel (refused_host_route) are refused before anything runs.
asio::awaitable<HostRouteResult> add_endpoint_route(asio::ip::address_v4 address, tools::ToolOptions options = {});

// Removes that route; reports nothing back.
asio::awaitable<void> remove_endpoint_route(asio::ip::address_v4 address, tools::ToolOptions options = {});

}  // namespace tessaline::tunneld::routes
