#pragma once
// Pure parts of the tunnel commands: the flavour word, the panel host and the connect request.

#include <optional>
#include <string>
#include <string_view>

#include "tessaline/common/pipe_protocol.hpp"

namespace tessaline::desktop::commands {

inline constexpr std::string_view kDefaultTunnelName = "Tessaline";

// "awg" or "amneziawg" in any case gives Amnezia; every other text (blanks kept) Standard.
protocol::Flavor flavor_from_argument(std::string_view flavor);

// The host of a URL or endpoint text: scheme, path, query, port and IPv6 brackets dropped;
// empty when nothing is left.
std::optional<std::string> endpoint_host(std::string_view text);

protocol::Request connect_request(std::string_view base_url, std::string wg_quick, std::string_view flavor,
                                  std::optional<std::string> name);

}  // namespace tessaline::desktop::commands
