#pragma once
// The rules that turn request input into a tunnel's identity and its endpoint host.

#include <optional>
#include <string>
#include <string_view>

#include "tessaline/common/pipe_protocol.hpp"

namespace tessaline::tunneld {

// Lower-case letters, digits and single hyphens, at most 15 characters, "tunnel" when empty.
// The result names the configuration file, the service and the adapter.
std::string sanitize_tunnel_name(std::string_view name);

// "Standard" or "Amnezia", as log fields name a flavour.
inline std::string flavor_name(protocol::Flavor flavor) {
  return flavor == protocol::Flavor::Amnezia ? "Amnezia" : "Standard";
}

// The host of the configuration's first "Endpoint =" line, or none without such a line.
std::optional<std::string> endpoint_host(std::string_view conf);

}  // namespace tessaline::tunneld
