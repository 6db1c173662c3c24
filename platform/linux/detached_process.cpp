/*
 * A program that outlives its caller is started through a double fork. A middle process starts a
 * new session, forks the service and sends back its pid and any exec errno through a pipe, then
 * exits and is reaped. A second close-on-exec pipe gets the exec errno from the service, and reads
 * end of file when exec succeeds. The process is then known by pid and /proc start time, which
 * is_alive compares.
 */
#include "detached_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>

#include "tessaline/platform/os_error.hpp"

extern char** environ;

namespace tessaline::platform::detail {
namespace {

std::optional<std::string> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Field 22 of /proc/<pid>/stat is the start time; field 3 the state.
std::optional<std::string> start_time_of(pid_t pid, bool* ended) {
  const auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  const auto paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 > stat->size()) return std::nullopt;
  std::istringstream rest(stat->substr(paren + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.size() < 20) return std::nullopt;
  if (ended) *ended = fields[0] == "Z" || fields[0] == "X";
  return fields[19];
}

// Entries of environ whose name= prefix matches an extra entry are dropped and the extras are
// appended; with the extra entry PATH=/x, the inherited PATH is replaced.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& added : extra) {
      const auto eq = added.find('=');
      if (entry.substr(0, eq + 1) == std::string_view(added).substr(0, eq + 1)) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

Result<ProcessIdentity> spawn_detached(const std::vector<std::string>& command, const std::vector<std::string>& extra_env,
                                       const std::filesystem::path& output_path) {
  if (command.empty() || command.front().empty()) return fail("empty command line");
  std::vector<std::string> env_strings = environment_with(extra_env);
  std::vector<char*> envp;
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string output = output_path.string();

  int pid_pipe[2];
  if (pipe2(pid_pipe, O_CLOEXEC) != 0) return fail("pipe: " + last_os_error_text());
  const pid_t middle = fork();
  if (middle < 0) {
    const int err = errno;
    close(pid_pipe[0]);
    close(pid_pipe[1]);
    return fail("fork: " + os_error_text(err));
  }
  if (middle == 0) {
    setsid();
    int exec_pipe[2];
    // When the middle process fails, it exits without a reply, which the caller reports as a start
    // failure.
    if (pipe2(exec_pipe, O_CLOEXEC) != 0) _exit(127);
    const pid_t service = fork();
    if (service < 0) _exit(127);
    if (service == 0) {
      close(exec_pipe[0]);
      // Signal dispositions and the mask are inherited across exec, so the default SIGPIPE and an
      // empty mask are restored.
      signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      const int null_in = open("/dev/null", O_RDONLY);
      const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      // If either open fails, the inherited stream stays in place.
      if (null_in >= 0) dup2(null_in, 0);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      // Keep only the standard streams and the exec-failure pipe (close-on-exec anyway).
      const int keep = exec_pipe[1];
      if (keep > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
      // Without close_range, every descriptor from 3 up to the limit, capped at 65536, is closed
      // except the pipe.
      if (syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) != 0) {
        const int max_fd = static_cast<int>(sysconf(_SC_OPEN_MAX));
        for (int fd = 3; fd < max_fd && fd < 65536; ++fd) {
          if (fd != keep) close(fd);
        }
      }
      // execve takes argv[0] as the path itself, with no PATH search.
      execve(argv[0], argv.data(), envp.data());
      const int err = errno;
      (void)!write(exec_pipe[1], &err, sizeof err);
      _exit(127);
    }
    close(exec_pipe[1]);
    int err = 0;
    // A full int arrives only when exec failed; a successful exec closes the pipe and read returns
    // 0.
    const ssize_t got = read(exec_pipe[0], &err, sizeof err);
    const pid_t reply[2] = {service, got == static_cast<ssize_t>(sizeof err) ? err : 0};
    (void)!write(pid_pipe[1], reply, sizeof reply);
    _exit(0);
  }
  close(pid_pipe[1]);
  pid_t reply[2] = {0, 0};
  ssize_t got;
  do {
    got = read(pid_pipe[0], reply, sizeof reply);
  } while (got < 0 && errno == EINTR);
  close(pid_pipe[0]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // A short reply means the middle process failed before answering.
  if (got != static_cast<ssize_t>(sizeof reply)) return fail("the service process could not be started");
  if (reply[1] != 0) return fail("exec " + command.front() + ": " + os_error_text(reply[1]));
  bool ended = false;
  // The start time is "0" when /proc cannot be read.
  return ProcessIdentity{reply[0], start_time_of(reply[0], &ended).value_or("0")};
}

bool is_alive(const ProcessIdentity& process) {
  if (process.pid <= 0) return false;
  bool ended = false;
  const auto start = start_time_of(process.pid, &ended);
  // A pid reused by another process has a different start time and is not counted as alive.
  return start && !ended && *start == process.start_time;
}

}  // namespace tessaline::platform::detail
