/*
 * Finds the system's network tools in four fixed folders and runs them three ways: to the end with
 * piped input and captured output (run_program, run_tool), to the end on our own output
 * (run_tool_passthrough), or in the background tied to our lifetime (start_tool). Each builds an
 * Exec before fork, so the child only rewires descriptors, resets signals and calls execve,
 * exiting with 127 when that fails. Every child gets tool_environment instead of our raw
 * environment, and wait_exit_code turns its end into an exit code or -1.
 */
#include "system_tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tessaline::standins::live {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int code) { return std::strerror(code); }

// Our environment minus what would change how the tools run; wireguard-go re-executes itself
// forever with WG_PROCESS_FOREGROUND=0.
std::vector<std::string> tool_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("WG_PROCESS_FOREGROUND=") || entry.starts_with("WG_TUN_FD=") ||
        entry.starts_with("WG_UAPI_FD=")) {
      // Only these three variables are dropped; every other entry, PATH included, is passed on
      // unchanged.
      continue;
    }
    env.emplace_back(entry);
  }
  return env;
}

// Builds the execve arrays in the parent so the child needs no allocation after fork; argv and
// envp point into args and env, so they stay valid only while this Exec lives unchanged.
struct Exec {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;

  Exec(fs::path path, const std::vector<std::string>& arguments) : program(path.string()), env(tool_environment()) {
    args.push_back(program);
    args.insert(args.end(), arguments.begin(), arguments.end());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// Retries waitpid after EINTR; any other failure, or a child ended by a signal, gives -1.
int wait_exit_code(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A -1 end was never opened and is skipped, so a partly failed pipe setup can be undone.
void close_pair(int fds[2]) {
  if (fds[0] >= 0) close(fds[0]);
  if (fds[1] >= 0) close(fds[1]);
}

}  // namespace

std::expected<fs::path, std::string> system_tool(std::string_view name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const fs::path candidate = fs::path(dir) / std::string(name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::unexpected(std::string(name) + " is not installed");
}

std::expected<ToolResult, std::string> run_tool(std::string_view name, const std::vector<std::string>& args,
                                                std::string_view input) {
  const auto path = system_tool(name);
  if (!path) return std::unexpected(path.error());
  return run_program(*path, args, input);
}

std::expected<ToolResult, std::string> run_program(const fs::path& program, const std::vector<std::string>& args,
                                                   std::string_view input) {
  Exec exec(program, args);
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of the tool; only the copies dup2 puts on 0, 1 and 2 survive
  // execve, because dup2 does not carry that flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    const int code = errno;
    close_pair(in), close_pair(out), close_pair(err);
    return std::unexpected("pipe: " + errno_text(code));
  }
  const pid_t pid = fork();
  if (pid < 0) {
    const int code = errno;
    close_pair(in), close_pair(out), close_pair(err);
    return std::unexpected("fork: " + errno_text(code));
  }
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // An ignored SIGPIPE would stay ignored across execve, so the tool gets the default back.
    signal(SIGPIPE, SIG_DFL);
    execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    // Reached only when execve fails: the result is exit code 127 with empty output.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Inputs are a few hundred bytes: they fit the pipe, so writing first cannot block on output.
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = write(in[1], input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Closing our write end gives the tool end of file on its input, so a tool reading to the end
  // can finish.
  close(in[1]);
  ToolResult result;
  // Both output pipes are polled together so neither can fill up and stall the tool while we read
  // the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  // Waited for only after both pipes closed, so the result holds all the tool's output.
  result.exit_code = wait_exit_code(pid);
  return result;
}

std::expected<int, std::string> run_tool_passthrough(std::string_view name, const std::vector<std::string>& args) {
  const auto path = system_tool(name);
  if (!path) return std::unexpected(path.error());
  Exec exec(*path, args);
  const pid_t pid = fork();
  if (pid < 0) return std::unexpected("fork: " + errno_text(errno));
  if (pid == 0) {
    execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    _exit(127);
  }
  return wait_exit_code(pid);
}

std::expected<pid_t, std::string> start_tool(std::string_view name, const std::vector<std::string>& args) {
  const auto path = system_tool(name);
  if (!path) return std::unexpected(path.error());
  Exec exec(*path, args);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return std::unexpected("fork: " + errno_text(errno));
  if (pid == 0) {
    // The child gets SIGTERM when the parent ends; the getppid check covers a parent that ended
    // before prctl ran, when no signal would come.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, 0);
    // The tool's standard output goes to our standard error, keeping our standard output free of
    // it.
    dup2(2, 1);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    _exit(127);
  }
  return pid;
}

// Uses standard error, or standard output when that is empty, cut at the first newline; with no
// text, e.g. exit code 2 and no output, it gives "exit 2".
std::string first_error_line(const ToolResult& result) {
  const std::string& text = result.err.empty() ? result.out : result.err;
  std::string line = text.substr(0, text.find('\n'));
  if (line.empty()) line = "exit " + std::to_string(result.exit_code);
  return line;
}

}  // namespace tessaline::standins::live
