/*
 * Converts Flavor and TunnelState to and from their protocol names, and gives a capitalized flavor
 * name for logs. The tables are indexed by enum value, so their order must match the enum
 * declarations.
 */
#include <array>

#include "tessaline/common/pipe_codec.hpp"

namespace tessaline::protocol {
namespace {

constexpr std::array<std::string_view, 2> kFlavorNames{"standard", "amnezia"};
constexpr std::array<std::string_view, 2> kFlavorLogNames{"Standard", "Amnezia"};
constexpr std::array<std::string_view, 6> kStateNames{"disconnected", "connecting",    "connected",
                                                      "reconnecting", "disconnecting", "failed"};

}  // namespace

// .at throws std::out_of_range for a value past the end of the table.
std::string_view flavor_name(Flavor flavor) { return kFlavorNames.at(static_cast<std::size_t>(flavor)); }
std::string_view flavor_log_name(Flavor flavor) { return kFlavorLogNames.at(static_cast<std::size_t>(flavor)); }
std::string_view state_name(TunnelState state) { return kStateNames.at(static_cast<std::size_t>(state)); }

// Exact, case-sensitive match, so a name such as "Standard" gives nullopt.
std::optional<Flavor> flavor_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kFlavorNames.size(); ++i) {
    if (kFlavorNames[i] == name) return static_cast<Flavor>(i);
  }
  return std::nullopt;
}

std::optional<TunnelState> state_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == name) return static_cast<TunnelState>(i);
  }
  return std::nullopt;
}

}  // namespace tessaline::protocol
