#pragma once
// File names of programs: "wireguard" is "wireguard.exe" on Windows and "wireguard" here.

#include <string>
#include <string_view>

namespace tessaline::platform {

#ifdef _WIN32
inline constexpr std::string_view kExecutableSuffix = ".exe";
#else
inline constexpr std::string_view kExecutableSuffix = "";
#endif

inline std::string executable_name(std::string_view stem) { return std::string(stem) + std::string(kExecutableSuffix); }

}  // namespace tessaline::platform
