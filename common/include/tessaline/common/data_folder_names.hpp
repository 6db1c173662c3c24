#pragma once
// The names the programs use in the machine-wide data folder.

#include <string_view>

namespace tessaline {

inline constexpr std::string_view kTunnelsFolderName = "tunnels";
inline constexpr std::string_view kTunnelFileEnding = ".conf";
inline constexpr std::string_view kServiceLogName = "tunneld.log";
// The log's older half, which each rotation replaces.
inline constexpr std::string_view kServiceLogOlderName = "tunneld.log.1";
inline constexpr std::string_view kLauncherLogName = "awg-tunnel.log";
inline constexpr std::string_view kRouteRecordName = "host-routes";

}  // namespace tessaline
