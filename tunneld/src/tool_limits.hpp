#pragma once
// Time limits of the outside tools the tunnel service runs. A tool that hangs is ended when its
// limit passes and the call fails with "timed out after N s", so no request, status or shutdown
// waits on it for ever.

#include <chrono>
#include <string_view>

namespace tessaline::tunneld {

// wireguard.exe /installtunnelservice and /uninstalltunnelservice: service-manager work.
inline constexpr std::chrono::milliseconds kServiceToolLimit{60'000};
// netsh, route, PowerShell and the statistics reads.
inline constexpr std::chrono::milliseconds kToolLimit{15'000};

// The start of the process runner's text for a call whose time limit passed.
inline constexpr std::string_view kTimedOutText = "timed out after ";

}  // namespace tessaline::tunneld
