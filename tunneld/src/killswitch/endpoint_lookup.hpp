#pragma once
// The kill switch's look-up of a tunnel's endpoint host: every address, IPv4 and IPv6, that the
// rule has to leave open while the tunnel is being set up.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <string>
#include <vector>

#include "net/name_lookups.hpp"

namespace tessaline::tunneld::killswitch {

// A literal as written (an IPv4-mapped IPv6 literal as its IPv4 address); a name as the look-up
// gives it, empty when it cannot be resolved. A cancelled wait (the caller's time limit) returns
// at once and leaves the look-up to end by itself.
asio::awaitable<std::vector<asio::ip::address>> resolve_endpoint_addresses(
    std::string host, net::NameLookups& lookups = net::system_lookups());

}  // namespace tessaline::tunneld::killswitch
