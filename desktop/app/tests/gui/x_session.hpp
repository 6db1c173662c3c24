#pragma once
// A private X display for window tests: Xvfb with a window manager (openbox), and helpers to
// run programs on it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessaline::testing_gui {

struct ProcessResult {
  int exit_code = -1;  // -1: killed after the time limit
  std::string out;
  std::string err;
};

// Removes a test's folder, allowing for processes that are still ending; never throws.
void remove_tree(const std::filesystem::path& path);

// A child with its output captured to files. Ending it also ends what it started.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out_path() const { return out_path_; }
  // Waits at most `limit`; kills the child when it is not done by then.
  ProcessResult wait(std::chrono::milliseconds limit);
  bool running();

 private:
  pid_t pid_ = -1;
  std::string out_path_;
  std::string err_path_;
  std::optional<int> status_;
};

class XSession {
 public:
  XSession();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  bool ok() const { return !display_.empty(); }
  // Whether the window manager announced itself in time; tests that close, focus or activate
  // windows need it.
  bool window_manager_ready() const { return wm_ready_; }
  const std::string& display() const { return display_; }
  int width() const { return 1280; }
  int height() const { return 800; }

  // The environment for programs on this display, with `extra` on top.
  std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra = {}) const;

  // Runs a short command on the display and returns its standard output.
  std::string run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Ids of visible windows whose name matches `pattern`, waiting up to `limit` for one.
  std::vector<std::string> wait_for_windows(const std::string& pattern, std::chrono::milliseconds limit) const;

  // Whether a pop-up menu shows within `limit`.
  bool wait_for_popup_menu(std::chrono::milliseconds limit) const;

  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Geometry> geometry(const std::string& window) const;

 private:
  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
  bool wm_ready_ = false;
  std::string display_;
};

}  // namespace tessaline::testing_gui
