#pragma once
// Reading of the "show <name> dump" output of the WireGuard and AmneziaWG tools.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaline::tunneld::wg {

// The first peer's latest handshake and byte counters.
struct PeerStats {
  std::int64_t latest_handshake = 0;  // Unix seconds; 0 while there has been none
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  bool operator==(const PeerStats&) const = default;
};

// Skips the interface line; the first line with 7 or more tab-separated fields decides.
std::optional<PeerStats> parse_peer_dump(std::string_view output);

}  // namespace tessaline::tunneld::wg
