#pragma once
// Host routes that keep an AmneziaWG tunnel's endpoint and the panel server outside the tunnel.

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <optional>
#include <string>

#include "net/name_lookups.hpp"
#include "routes/host_route_rules.hpp"
#include "tessaline/common/error.hpp"
#include "tools/outside_tool.hpp"

namespace tessaline::tunneld::routes {

// An IPv4 literal (or an IPv4-mapped IPv6 literal) as that address, else the first IPv4 address
// the look-up gives; none otherwise.
asio::awaitable<std::optional<asio::ip::address_v4>> resolve_ipv4(std::string host,
                                                                   net::NameLookups& lookups = net::system_lookups());

// The IPv4 default gateway of the route listing; none when there is none or no listing.
asio::awaitable<std::optional<asio::ip::address_v4>> default_gateway(tools::ToolOptions options = {});

// A /32 route for the address through the IPv4 default gateway, unless the address is refused
// (refused_host_route: nothing runs), needs none (a WARN) or already has a route (left as it is).
asio::awaitable<HostRouteResult> add_endpoint_route(asio::ip::address_v4 address, tools::ToolOptions options = {});

// Removes exactly that route; reports nothing back.
asio::awaitable<void> remove_endpoint_route(HostRoute route, tools::ToolOptions options = {});

// At start: removes the routes an earlier run recorded and did not remove (it was killed), each
// only while the route table holds it as the service adds it; and the record's leftover temporaries.
asio::awaitable<void> remove_leftover_routes(tools::ToolOptions options = {});

}  // namespace tessaline::tunneld::routes
