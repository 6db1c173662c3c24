#pragma once
// What the stand-in tunnel library leaves for the stand-in "awg" tool: in the stand-in state
// folder, "awg-tunnels/<name>.conf" (the configuration text it was given, owner-only) and, while
// the tunnel runs, "awg-tunnels/<name>.pid" (the process's id and start time).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "tunnel_host.hpp"

namespace tessaline::standins::awg {

inline std::filesystem::path standin_state_dir() {
  if (const char* dir = std::getenv("TESSALINE_STANDIN_DIR"); dir && *dir) return dir;
  const char* data = std::getenv("ProgramData");
  return std::filesystem::path(data && *data ? data : "/var/lib") / "Tessaline-standins";
}

inline std::filesystem::path tunnel_records_dir() { return standin_state_dir() / "awg-tunnels"; }
inline std::filesystem::path tunnel_conf_record(std::string_view name) {
  return tunnel_records_dir() / (std::string(name) + ".conf");
}
inline std::filesystem::path tunnel_pid_record(std::string_view name) {
  return tunnel_records_dir() / (std::string(name) + ".pid");
}

inline std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The configuration of the tunnel of that name while its library call runs.
inline std::optional<std::string> running_tunnel_conf(std::string_view name) {
  const auto pid_text = read_whole_file(tunnel_pid_record(name));
  if (!pid_text) return std::nullopt;
  std::istringstream in(*pid_text);
  long pid = 0;
  std::string start;
  if (!(in >> pid >> start) || pid <= 0 || process_start_time(pid) != start) return std::nullopt;
  return read_whole_file(tunnel_conf_record(name));
}

}  // namespace tessaline::standins::awg
