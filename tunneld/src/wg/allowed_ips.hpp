#pragma once
// AmneziaWG tunnels carry the whole IPv4 space, so their default route is written as two halves;
// the host routes for the endpoint and the panel server then stay more specific than the tunnel.

#include <string>
#include <string_view>

namespace tessaline::tunneld::wg {

// Rewrites every AllowedIPs line of a configuration: "0.0.0.0/0" becomes "0.0.0.0/1, 128.0.0.0/1".
// The result uses line feeds only.
std::string rewrite_allowed_ips(std::string_view conf);

}  // namespace tessaline::tunneld::wg
