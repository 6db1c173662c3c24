// A process's identity from /proc: its pid and its start time (field 22 of /proc/<pid>/stat).
#include <unistd.h>

#include <sstream>

#include "awg_tunnel_record.hpp"
#include "tunnel_host.hpp"

namespace tessaline::standins::awg {

long current_process_id() { return static_cast<long>(::getpid()); }

// Parsing starts after the last ')', because the command name in parentheses may contain spaces or
// parentheses. Fields are then counted from 3, the state, up to 22, the start time. A zombie or
// dead state gives none, so an ended but unreaped process counts as gone.
std::optional<std::string> process_start_time(long pid) {
  const auto stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto paren = stat->rfind(')');
  // Two characters are skipped, the ')' and the space after it; text too short for that gives
  // none.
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

}  // namespace tessaline::standins::awg
