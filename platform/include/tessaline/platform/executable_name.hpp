#pragma once
// File names of programs and libraries: "wireguard" is "wireguard.exe" on Windows and "wireguard" here.

#include <string>
#include <string_view>

namespace tessaline::platform {

#ifdef _WIN32
inline constexpr std::string_view kExecutableSuffix = ".exe";
inline constexpr std::string_view kLibrarySuffix = ".dll";
#else
inline constexpr std::string_view kExecutableSuffix = "";
inline constexpr std::string_view kLibrarySuffix = ".so";
#endif

inline std::string executable_name(std::string_view stem) { return std::string(stem) + std::string(kExecutableSuffix); }
// "tunnel" is "tunnel.dll" on Windows and "tunnel.so" here.
inline std::string library_name(std::string_view stem) { return std::string(stem) + std::string(kLibrarySuffix); }

}  // namespace tessaline::platform
