/*
 * Turns an endpoint host into addresses: a strict address literal comes back alone with no
 * look-up, and any other text is resolved through the given lookups.
 */
#include "killswitch/endpoint_lookup.hpp"

#include "net/address_text.hpp"

namespace tessaline::tunneld::killswitch {

asio::awaitable<std::vector<asio::ip::address>> resolve_endpoint_addresses(std::string host,
                                                                           net::NameLookups& lookups) {
  if (const auto literal = net::parse_address_literal(host)) co_return std::vector<asio::ip::address>{*literal};
  co_return co_await lookups.resolve(std::move(host));
}

}  // namespace tessaline::tunneld::killswitch
