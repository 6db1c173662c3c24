#include "killswitch/endpoint_lookup.hpp"

#include "net/address_text.hpp"

namespace tessaline::tunneld::killswitch {

asio::awaitable<std::vector<asio::ip::address>> resolve_endpoint_addresses(std::string host,
                                                                           net::NameLookups& lookups) {
  if (const auto v4 = net::parse_dotted_ipv4(host)) co_return std::vector<asio::ip::address>{*v4};
  if (const auto mapped = net::mapped_ipv4(host)) co_return std::vector<asio::ip::address>{*mapped};
  if (net::is_ipv6_literal(host)) co_return std::vector<asio::ip::address>{asio::ip::make_address_v6(host)};
  co_return co_await lookups.resolve(std::move(host));
}

}  // namespace tessaline::tunneld::killswitch
