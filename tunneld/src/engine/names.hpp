#pragma once
// The rules that turn request input into a tunnel's identity and its endpoint host.

#include <cstdint>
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

// The value of the configuration's first "Endpoint =" line ("host:port"), or none without one.
std::optional<std::string> endpoint_of(std::string_view conf);

struct EndpointParts {
  std::string host;
  std::optional<std::uint16_t> port;
};
// "host:port", "[v6]:port" or a bare host, split.
EndpointParts split_endpoint(std::string_view endpoint);

// Whether the endpoint's host is a name rather than an address literal.
bool names_a_host(std::string_view endpoint);

// The host of the configuration's first "Endpoint =" line, or none without such a line.
std::optional<std::string> endpoint_host(std::string_view conf);

}  // namespace tessaline::tunneld
