#pragma once
// The launcher's pure rules: its usage, the tunnel name taken from the configuration path, and
// where it looks for the tunnel library.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::awg_tunnel {

inline constexpr std::string_view kTunnelServiceArgument = "/tunnelservice";

std::string usage_text(std::string_view argv0);

// The stem of the path's last component, when there is one and it is UTF-8; else "tunnel".
std::string tunnel_name_from_conf_path(const std::filesystem::path& conf_path);

// The installation folder a launcher in this folder belongs to: two folders up when it lies in
// the "awg" folder of "vendor", else its own folder (a launcher beside the tunnel service).
std::filesystem::path installation_dir_of(const std::filesystem::path& exe_dir);

// True when the path, with every link resolved, lies inside the folder, resolved alike.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// The library beside the launcher, else the one in vendor/awg two folders up; a candidate counts
// only when it exists and lies inside the installation folder. Returns none when neither does.
std::optional<std::filesystem::path> locate_tunnel_dll(const std::filesystem::path& exe_dir,
                                                       std::string_view library_file);

}  // namespace tessaline::awg_tunnel
