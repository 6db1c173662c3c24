#pragma once
// The "show <name> dump" answer of the record mode, built from the tunnel's configuration file
// and the scenario. Like the real tool, its first line carries the interface's private key.

#include <cstdint>
#include <string>
#include <string_view>

#include "standin_state.hpp"

namespace tessaline::standins {

inline constexpr std::int64_t kStaleAgeSeconds = 200;

std::string format_dump(const Scenario& scenario, std::string_view conf, std::int64_t now_unix);

}  // namespace tessaline::standins
