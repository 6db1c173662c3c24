#include "routes/host_route_rules.hpp"

#include <algorithm>
#include <bit>

namespace tessaline::tunneld::routes {
namespace {

std::uint32_t bits(const asio::ip::address_v4& address) { return address.to_uint(); }

// The half and whole default routes of a tunnel are on-link on its adapter and cover every
// address: they are no network of the machine's own.
bool is_own_network(const RouteRow& row) {
  return !row.gateway && std::popcount(bits(row.mask)) >= 2;
}

std::string network_text(const RouteRow& row) {
  const auto network = asio::ip::address_v4(bits(row.destination) & bits(row.mask));
  return network.to_string() + "/" + std::to_string(std::popcount(bits(row.mask)));
}

// The system's own routes of an interface's address are made at this metric.
constexpr unsigned kOwnAddressRouteMetric = 256;

// A route's metric as the listing shows it. Windows shows a route's metric plus its interface's,
// which the interface's own address route tells (made at 256); a listing without that route shows
// routes' own metrics.
std::optional<unsigned> shown_metric(unsigned metric, const std::optional<asio::ip::address_v4>& interface_address,
                                     const std::vector<RouteRow>& rows) {
  if (!interface_address) return std::nullopt;
  for (const auto& row : rows) {
    if (row.destination == *interface_address && row.interface_address == interface_address && !row.gateway &&
        row.mask == asio::ip::address_v4::broadcast() && row.metric && *row.metric >= kOwnAddressRouteMetric) {
      return metric + (*row.metric - kOwnAddressRouteMetric);
    }
  }
  return metric;
}

}  // namespace

std::optional<std::string> refused_host_route(const asio::ip::address_v4& address) {
  if (address.is_unspecified()) return "the unspecified address";
  if (address.is_multicast()) return "a multicast address";
  if (address == asio::ip::address_v4::broadcast()) return "the broadcast address";
  return std::nullopt;
}

std::optional<std::string> needless_host_route(const asio::ip::address_v4& address, const std::vector<RouteRow>& rows,
                                               const std::optional<asio::ip::address_v4>& gateway) {
  if (address.is_loopback()) return "a loopback address";
  if (gateway && address == *gateway) return "the default gateway itself";
  for (const auto& row : rows) {
    if (is_own_network(row) && (bits(address) & bits(row.mask)) == (bits(row.destination) & bits(row.mask))) {
      return "on the machine's own network " + network_text(row);
    }
  }
  return std::nullopt;
}

bool has_route_to(const asio::ip::address_v4& address, const std::vector<RouteRow>& rows) {
  for (const auto& row : rows) {
    if (row.destination == address) return true;
  }
  return false;
}

std::optional<std::string> not_a_leftover(const HostRoute& route, const std::vector<RouteRow>& rows,
                                          const std::optional<asio::ip::address_v4>& gateway) {
  if (auto refused = refused_host_route(route.destination)) return refused;
  if (auto needless = needless_host_route(route.destination, rows, gateway)) return needless;
  const auto host_mask = asio::ip::address_v4::broadcast();
  const auto same = [&](const RouteRow& row) {
    return row.destination == route.destination && row.mask == host_mask && row.gateway == route.gateway;
  };
  // The service's routes live until the next restart; a persistent one was made by someone else.
  if (std::ranges::any_of(rows, [&](const RouteRow& row) { return same(row) && !row.metric; })) {
    return "a persistent route, which the service never adds";
  }
  for (const auto& row : rows) {
    if (same(row) && row.metric == shown_metric(kHostRouteMetric, row.interface_address, rows)) return std::nullopt;
  }
  return "not in the route table as the service adds it";
}

}  // namespace tessaline::tunneld::routes
