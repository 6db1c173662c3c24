#pragma once
// Which addresses may get a host route outside the tunnel. The route is deleted before it is added,
// so an address such as 0.0.0.0 or the gateway itself would take the machine's own routes with it.

#include <asio/ip/address_v4.hpp>
#include <expected>
#include <optional>
#include <string>

namespace tessaline::tunneld::routes {

// The outcome of adding a host route. A refused address was left alone: nothing was run.
struct HostRouteError {
  std::string message;
  bool refused = false;
};
using HostRouteResult = std::expected<void, HostRouteError>;

// Why the address may not get a host route ("the unspecified address", ...), or none when it may.
// With a gateway, the gateway itself is refused too.
std::optional<std::string> refused_host_route(const asio::ip::address_v4& address,
                                              const std::optional<asio::ip::address_v4>& gateway = std::nullopt);

}  // namespace tessaline::tunneld::routes
