#pragma once
// The remote addresses a kill-switch rule blocks while a tunnel is being set up: everything but
// the tunnel's endpoint, so the tunnel's own handshake can pass.

#include <asio/ip/address_v4.hpp>
#include <string>

namespace tessaline::tunneld::killswitch {

// "0.0.0.0-<endpoint-1>,<endpoint+1>-255.255.255.255,::-ffff:...:ffff" (empty ranges left out).
std::string ranges_except(asio::ip::address_v4 endpoint);

}  // namespace tessaline::tunneld::killswitch
