#include "x_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace tessaline::testing_gui {
namespace {

std::map<std::string, std::string> current_env() {
  std::map<std::string, std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

// Each child leads a process group of its own, so that what it starts in turn (web processes,
// the tunnel service) can be ended with it.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int out_fd, int err_fd,
            int keep_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd >= 0 ? out_fd : null_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd >= 0 ? err_fd : null_fd, 2);
  (void)keep_fd;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(null_fd);
  return pid;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Orphans of our children come to us (not to an init that may never reap them), so that a
// process group can be waited for until it is empty.
void adopt_orphans() {
  static const bool adopted = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  (void)adopted;
}

// Reaps what has ended in the group; true when nobody is left in it.
bool group_gone(pid_t group) {
  while (::waitpid(-group, nullptr, WNOHANG) > 0) {
  }
  return ::kill(-group, 0) != 0 && errno == ESRCH;
}

bool wait_group_gone(pid_t group, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!group_gone(group)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Ends whatever is left of a child's process group: politely first, then for sure.
void end_group(pid_t group) {
  if (group <= 0 || group_gone(group)) return;
  ::kill(-group, SIGTERM);
  if (wait_group_gone(group, std::chrono::seconds(3))) return;
  ::kill(-group, SIGKILL);
  wait_group_gone(group, std::chrono::seconds(3));
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

void remove_tree(const std::filesystem::path& path) {
  // A process that has just been ended may still be finishing a write into it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (!error || std::chrono::steady_clock::now() >= end) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  adopt_orphans();
  char out_template[] = "/tmp/gui-child-out-XXXXXX";
  char err_template[] = "/tmp/gui-child-err-XXXXXX";
  const int out_fd = ::mkstemp(out_template);
  const int err_fd = ::mkstemp(err_template);
  out_path_ = out_template;
  err_path_ = err_template;
  pid_ = spawn(argv, env, out_fd, err_fd);
  ::close(out_fd);
  ::close(err_fd);
}

Child::~Child() {
  if (!status_ && pid_ > 0) stop(pid_);
  end_group(pid_);
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

bool Child::running() {
  if (status_ || pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

ProcessResult Child::wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ProcessResult result;
  if (running()) {
    stop(pid_);
    status_ = -1;
  } else if (status_ && WIFEXITED(*status_)) {
    result.exit_code = WEXITSTATUS(*status_);
  }
  result.out = read_all(out_path_);
  result.err = read_all(err_path_);
  return result;
}

XSession::XSession() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  // The display number comes back on the pipe once the server is ready.
  xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                current_env(), -1, -1, fds[1]);
  ::close(fds[1]);
  std::string number;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) return;
  display_ = ":" + number;
  wm_ = spawn({"openbox"}, env(), -1, -1);
  // Ready when the window manager has announced itself on the root window.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(wm_ready_ = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos) &&
         std::chrono::steady_clock::now() < end) {
    // On a loaded machine it has been seen to end before announcing itself: start it again.
    if (::waitpid(wm_, nullptr, WNOHANG) == wm_) wm_ = spawn({"openbox"}, env(), -1, -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

XSession::~XSession() {
  stop(wm_);
  stop(xvfb_);
}

std::map<std::string, std::string> XSession::env(const std::map<std::string, std::string>& extra) const {
  auto out = current_env();
  out["DISPLAY"] = display_;
  out["NO_AT_BRIDGE"] = "1";
  out["GTK_A11Y"] = "none";
  out.erase("WAYLAND_DISPLAY");
  for (const auto& [k, v] : extra) out[k] = v;
  return out;
}

std::string XSession::run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const {
  Child child(argv, env());
  return child.wait(limit).out;
}

std::vector<std::string> XSession::wait_for_windows(const std::string& pattern, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::istringstream lines(run({"xdotool", "search", "--onlyvisible", "--name", pattern}));
    std::vector<std::string> ids{std::istream_iterator<std::string>(lines), std::istream_iterator<std::string>()};
    if (!ids.empty() || std::chrono::steady_clock::now() >= end) return ids;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool XSession::wait_for_popup_menu(std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Menus carry a class like the application's other windows; their type tells them apart.
    std::istringstream lines(run({"xdotool", "search", "--onlyvisible", "--classname", "."}));
    for (std::string id; lines >> id;) {
      if (run({"xprop", "-id", id, "_NET_WM_WINDOW_TYPE"}).find("_NET_WM_WINDOW_TYPE_POPUP_MENU") != std::string::npos) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::optional<XSession::Geometry> XSession::geometry(const std::string& window) const {
  // xwininfo reports the absolute position of the window's contents.
  const std::string info = run({"xwininfo", "-id", window});
  Geometry g;
  auto number_after = [&info](const std::string& label) -> std::optional<int> {
    const auto at = info.find(label);
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(info.c_str() + at + label.size());
  };
  auto x = number_after("Absolute upper-left X:");
  auto y = number_after("Absolute upper-left Y:");
  auto w = number_after("Width:");
  auto h = number_after("Height:");
  if (!x || !y || !w || !h) return std::nullopt;
  return Geometry{*x, *y, *w, *h};
}

}  // namespace tessaline::testing_gui
