#pragma once
// The kill switch's look-up of a tunnel's endpoint host: every address, IPv4 and IPv6, that the
// rule has to leave open while the tunnel is being set up.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <string>
#include <vector>

namespace tessaline::tunneld::killswitch {

// A literal as written; a name as the system resolves it, empty when it cannot be. The system's
// look-up runs on a thread of its own: a cancelled wait (the caller's time limit) returns at
// once and leaves that thread to end by itself.
asio::awaitable<std::vector<asio::ip::address>> resolve_endpoint_addresses(std::string host);

}  // namespace tessaline::tunneld::killswitch
