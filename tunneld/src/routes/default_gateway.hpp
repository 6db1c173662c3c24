#pragma once
// Reading the route tool's listing: its IPv4 routes and the default gateway.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>

namespace tessaline::tunneld::routes {

// A line "<destination> <mask> <gateway> <interface> <metric>" of the active routes, where the
// gateway column is an address or the edition's word for on-link, of one word or several; or a line
// "<destination> <mask> <gateway> <metric>" of the persistent routes, where the gateway and the
// metric may each be the edition's words (on-link; the default metric).
struct RouteRow {
  asio::ip::address_v4 destination;
  asio::ip::address_v4 mask;
  std::optional<asio::ip::address_v4> gateway;  // none: on-link
  std::optional<unsigned> metric;               // none: no metric column (a persistent route's line)
  std::optional<asio::ip::address_v4> interface_address;  // the interface's address; none on a persistent route's line
};

// Every route line of the listing; headers and other lines are passed over. The sections are known
// by their place, as Windows lists them in every language: the active routes' section is the one
// of the first active route's line, the persistent routes' section the one after it (a listing
// without active routes has none read).
std::vector<RouteRow> parse_route_rows(std::string_view listing);

// The gateway column of the first line "0.0.0.0 0.0.0.0 <IPv4 address other than 0.0.0.0> ...":
// half routes, other destinations and "On-link" gateways are passed over.
std::optional<std::string> find_default_gateway(std::string_view listing);

}  // namespace tessaline::tunneld::routes
