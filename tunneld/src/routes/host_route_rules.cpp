#include "routes/host_route_rules.hpp"

namespace tessaline::tunneld::routes {

std::optional<std::string> refused_host_route(const asio::ip::address_v4& address,
                                              const std::optional<asio::ip::address_v4>& gateway) {
  if (address.is_unspecified()) return "the unspecified address";
  if (address.is_loopback()) return "a loopback address";
  if (address.is_multicast()) return "a multicast address";
  if (address == asio::ip::address_v4::broadcast()) return "the broadcast address";
  if (gateway && address == *gateway) return "the default gateway itself";
  return std::nullopt;
}

}  // namespace tessaline::tunneld::routes
