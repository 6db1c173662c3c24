#pragma once
// What the stand-in tunnel library leaves for the stand-in "awg" tool: in the stand-in state
// folder, "awg-tunnels/<name>.conf" (the configuration text it was given, owner-only) and, while
// the tunnel runs, "awg-tunnels/<name>.pid" (the process's pid and start time). Header-only: the
// library links nothing of ours.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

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

// Field 22 of /proc/<pid>/stat: tells a process from a later one with the same pid.
inline std::optional<std::string> process_start_time(long pid) {
  const auto stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 > stat->size()) return std::nullopt;
  std::istringstream rest(stat->substr(paren + 2));
  std::string field;
  std::string state;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 3) state = field;
    if (i == 22) return state == "Z" || state == "X" ? std::nullopt : std::optional<std::string>(field);
  }
  return std::nullopt;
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
