#pragma once
// Names of the tunnel services: the outside WireGuard tool names its services with the first
// prefix, the tunnel service names the AmneziaWG ones with the second. Each is followed by the
// tunnel's cleaned name.

#include <string>
#include <string_view>

namespace tessaline {

inline constexpr std::string_view kWireGuardServicePrefix = "WireGuardTunnel$";
inline constexpr std::string_view kAmneziaServicePrefix = "TessalineAWG$";
inline constexpr std::string_view kAmneziaDisplayPrefix = "Tessaline AmneziaWG: ";

inline std::string wireguard_service_name(std::string_view tunnel) {
  return std::string(kWireGuardServicePrefix) + std::string(tunnel);
}
inline std::string amnezia_service_name(std::string_view tunnel) {
  return std::string(kAmneziaServicePrefix) + std::string(tunnel);
}

}  // namespace tessaline
