#pragma once
// Processes that outlive their starter: started in a session of their own and re-parented to
// init, known afterwards by pid and start time (so a reused pid is not mistaken for them).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tessaline/common/error.hpp"

namespace tessaline::platform::detail {

struct ProcessIdentity {
  pid_t pid = 0;
  std::string start_time;
};

// Runs argv[0] with the arguments, standard input from /dev/null and both output streams
// appended to output_path, with the extra environment entries added.
Result<ProcessIdentity> spawn_detached(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                                       const std::filesystem::path& output_path);

// True while the process runs (a zombie counts as ended).
bool is_alive(const ProcessIdentity& process);

}  // namespace tessaline::platform::detail
