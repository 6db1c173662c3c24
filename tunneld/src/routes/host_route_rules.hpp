#pragma once
// Which addresses get a host route of ours outside the tunnel. The service removes only routes it
// added itself, so it never touches a route that was there before, and adds none where the
// address is reached without one.

#include <asio/ip/address_v4.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "routes/default_gateway.hpp"

namespace tessaline::tunneld::routes {

// The metric the service gives its host routes.
inline constexpr unsigned kHostRouteMetric = 1;

// A host route as added: the destination with mask 255.255.255.255 through the gateway, at the
// service's metric. Removed by exactly the first three.
struct HostRoute {
  asio::ip::address_v4 destination;
  asio::ip::address_v4 gateway;
  bool operator==(const HostRoute&) const = default;
};

// The outcome of adding a host route. A refused address was left alone: nothing was run.
struct HostRouteError {
  std::string message;
  bool refused = false;
};
// The route added, or none when no route of ours was needed or one to the address was there.
using HostRouteResult = std::expected<std::optional<HostRoute>, HostRouteError>;

// Why no tunnel can work with this endpoint ("the unspecified address", ...), or none.
std::optional<std::string> refused_host_route(const asio::ip::address_v4& address);

// Why the address is reached outside the tunnel without a route of ours: loopback, the gateway,
// an address on one of the machine's own on-link networks. None when it needs one.
std::optional<std::string> needless_host_route(const asio::ip::address_v4& address, const std::vector<RouteRow>& rows,
                                               const std::optional<asio::ip::address_v4>& gateway);

// Whether the listing has a route whose destination is the address, whatever its mask.
bool has_route_to(const asio::ip::address_v4& address, const std::vector<RouteRow>& rows);

// Why a recorded route is not one to remove at start, or none. It must be one the service could
// have added (the add's rules, against today's listing) and be in the listing exactly as the
// service adds it: a route the record names that is anything else is not ours, however the
// record came to name it.
std::optional<std::string> not_a_leftover(const HostRoute& route, const std::vector<RouteRow>& rows,
                                          const std::optional<asio::ip::address_v4>& gateway);

}  // namespace tessaline::tunneld::routes
