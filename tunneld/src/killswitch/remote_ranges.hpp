#pragma once
// The remote addresses a kill-switch rule blocks while a tunnel is being set up: everything but
// the tunnel's endpoint addresses, so the tunnel's own handshake can pass.

#include <asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaline::tunneld::killswitch {

// The IPv4 ranges, then the IPv6 ranges, that leave out every given address, joined by commas,
// e.g. "0.0.0.0-203.0.113.6,203.0.113.8-255.255.255.255,::-ffff:...:ffff" (empty ranges left out).
std::string ranges_except(const std::vector<asio::ip::address>& open);

// Every port but the given ones (sorted, no repeats), e.g. "0-52,54-51819,51821-65535".
std::string ports_except(const std::vector<std::uint16_t>& ports);

}  // namespace tessaline::tunneld::killswitch
