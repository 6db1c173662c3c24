// Linux stand-in for the service manager. Each service is a folder holding its display name,
// its command line (NUL-separated) and, once started, the pid and start time of its process.
#include "tessaline/platform/service_manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tessaline::platform {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

fs::path services_dir() {
  if (const char* dir = std::getenv("TESSALINE_SERVICES_DIR"); dir && *dir) return dir;
  const char* data = std::getenv("ProgramData");
  return fs::path(data && *data ? data : "/var/lib") / "Tessaline-services";
}

// Service names may hold "$" and similar, but never a path separator or a dot-only name.
Result<fs::path> service_path(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return fail("invalid service name");
  }
  return services_dir() / std::string(name);
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Result<void> write_file_atomic(const fs::path& path, std::string_view contents) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    out.flush();
    if (!out) return fail("write " + tmp.string() + ": " + errno_text(errno ? errno : EIO));
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return fail("rename " + tmp.string() + ": " + ec.message());
  return {};
}

// Field 22 of /proc/<pid>/stat tells one process from a later one with a reused pid.
std::optional<std::string> process_start_time(pid_t pid, bool* zombie) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto paren = stat->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(paren + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // fields[0] is the state (field 3); the start time is field 22.
  if (fields.size() < 20) return std::nullopt;
  if (zombie) *zombie = fields[0] == "Z" || fields[0] == "X";
  return fields[19];
}

struct ProcessRecord {
  pid_t pid = 0;
  std::string start_time;
};

std::optional<ProcessRecord> read_process(const fs::path& dir) {
  const auto text = read_file(dir / "process");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  ProcessRecord record;
  if (!(in >> record.pid >> record.start_time) || record.pid <= 0) return std::nullopt;
  return record;
}

bool is_running(const ProcessRecord& record) {
  bool zombie = false;
  const auto start = process_start_time(record.pid, &zombie);
  return start && !zombie && *start == record.start_time;
}

std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const auto nul = text.find('\0');
    parts.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  return parts;
}

// Starts the command detached from us (own session, re-parented to init) and returns its pid.
// The service learns its own name and the records folder from its environment.
Result<pid_t> spawn_detached(std::string_view name, const std::vector<std::string>& command_line,
                             const fs::path& log_path) {
  if (command_line.empty()) return fail("empty command line");
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("TESSALINE_SERVICE_NAME=") && !entry.starts_with("TESSALINE_SERVICES_DIR=")) {
      env_strings.emplace_back(entry);
    }
  }
  env_strings.push_back("TESSALINE_SERVICE_NAME=" + std::string(name));
  env_strings.push_back("TESSALINE_SERVICES_DIR=" + services_dir().string());
  std::vector<char*> envp;
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int pid_pipe[2];
  if (pipe2(pid_pipe, O_CLOEXEC) != 0) return fail("pipe: " + errno_text(errno));
  std::vector<char*> argv;
  for (const auto& arg : command_line) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string log = log_path.string();

  const pid_t middle = fork();
  if (middle < 0) {
    const int err = errno;
    close(pid_pipe[0]);
    close(pid_pipe[1]);
    return fail("fork: " + errno_text(err));
  }
  if (middle == 0) {
    setsid();
    int exec_pipe[2];
    if (pipe2(exec_pipe, O_CLOEXEC) != 0) _exit(127);
    const pid_t service = fork();
    if (service < 0) _exit(127);
    if (service == 0) {
      close(exec_pipe[0]);
      signal(SIGPIPE, SIG_DFL);
      const int null_in = open("/dev/null", O_RDONLY);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (null_in >= 0) dup2(null_in, 0);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      // Keep only the standard streams and the exec-failure pipe (close-on-exec anyway).
      const int keep = exec_pipe[1];
      if (keep > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
      if (syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) != 0) {
        const int max_fd = static_cast<int>(sysconf(_SC_OPEN_MAX));
        for (int fd = 3; fd < max_fd && fd < 65536; ++fd) {
          if (fd != keep) close(fd);
        }
      }
      execve(argv[0], argv.data(), envp.data());
      const int err = errno;
      (void)!write(exec_pipe[1], &err, sizeof err);
      _exit(127);
    }
    close(exec_pipe[1]);
    int err = 0;
    const ssize_t got = read(exec_pipe[0], &err, sizeof err);
    const pid_t reply[2] = {service, got == static_cast<ssize_t>(sizeof err) ? err : 0};
    (void)!write(pid_pipe[1], reply, sizeof reply);
    _exit(0);
  }
  close(pid_pipe[1]);
  pid_t reply[2] = {0, 0};
  const ssize_t got = read(pid_pipe[0], reply, sizeof reply);
  close(pid_pipe[0]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof reply)) return fail("service process could not be started");
  if (reply[1] != 0) return fail("exec " + command_line.front() + ": " + errno_text(reply[1]));
  return reply[0];
}

}  // namespace

Result<void> create_service(const ServiceSpec& spec) {
  const auto dir = service_path(spec.name);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(services_dir(), ec);
  if (ec) return fail("create " + services_dir().string() + ": " + ec.message());
  if (!fs::create_directory(*dir, ec)) {
    return fail(ec ? "create " + dir->string() + ": " + ec.message() : "the service already exists");
  }
  std::string cmdline;
  for (const auto& arg : spec.command_line) {
    cmdline += arg;
    cmdline += '\0';
  }
  if (auto r = write_file_atomic(*dir / "display_name", spec.display_name); !r) return r;
  return write_file_atomic(*dir / "command_line", cmdline);
}

Result<void> start_service(std::string_view name) {
  const auto dir = service_path(name);
  if (!dir) return std::unexpected(dir.error());
  const auto cmdline = read_file(*dir / "command_line");
  if (!cmdline) return fail("the service does not exist");
  if (const auto record = read_process(*dir); record && is_running(*record)) {
    return fail("the service is already running");
  }
  const auto pid = spawn_detached(name, split_nul(*cmdline), *dir / "output.log");
  if (!pid) return std::unexpected(pid.error());
  const auto start = process_start_time(*pid, nullptr);
  return write_file_atomic(*dir / "process", std::to_string(*pid) + " " + start.value_or("0") + "\n");
}

Result<void> stop_service(std::string_view name) {
  const auto dir = service_path(name);
  if (!dir) return std::unexpected(dir.error());
  if (!fs::exists(*dir / "command_line")) return fail("the service does not exist");
  if (const auto record = read_process(*dir); record && is_running(*record)) {
    if (kill(record->pid, SIGTERM) != 0 && errno != ESRCH) return fail("stop: " + errno_text(errno));
  }
  return {};
}

Result<void> delete_service(std::string_view name) {
  const auto dir = service_path(name);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  if (fs::remove_all(*dir, ec) == 0 && !ec) return fail("the service does not exist");
  if (ec) return fail("delete " + dir->string() + ": " + ec.message());
  return {};
}

Result<std::optional<ServiceStatus>> query_service(std::string_view name) {
  const auto dir = service_path(name);
  if (!dir) return std::unexpected(dir.error());
  const auto cmdline = read_file(*dir / "command_line");
  if (!cmdline) return std::optional<ServiceStatus>{};
  ServiceStatus status;
  status.display_name = read_file(*dir / "display_name").value_or("");
  status.command_line = split_nul(*cmdline);
  const auto record = read_process(*dir);
  status.running = record && is_running(*record);
  return status;
}

Result<std::vector<std::string>> list_services() {
  std::vector<std::string> names;
  std::error_code ec;
  const fs::path dir = services_dir();
  if (!fs::exists(dir, ec)) return names;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_directory() && fs::exists(entry.path() / "command_line")) {
      names.push_back(entry.path().filename().string());
    }
  }
  if (ec) return fail("list " + dir.string() + ": " + ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tessaline::platform
