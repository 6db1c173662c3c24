// The shell on a private display with a window manager and a tray host: the tray icon and its
// menu, hide-on-close, the global shortcut, quit, and the tunnel service started and ended with
// the program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <sstream>
#include <thread>

#include "../../../tunneld_client/tests/fake_service.hpp"
#include "tessaline/desktop/tunneld_client/pipe_connection.hpp"
#include "x_session.hpp"

namespace tessaline::testing_gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::testing::FakeService;
using Clock = std::chrono::steady_clock;

// What can be read; empty when the file is gone. A /proc file whose process ends while it is
// read fails with ESRCH, which a stream would throw as an exception.
std::string read_file(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Processes whose parent is `parent` and whose name starts with `name` (names are cut to 15).
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && name.starts_with(comm) && state != "Z") found.push_back(std::stoi(pid));
  }
  return found;
}

std::vector<std::string> cmdline_of(pid_t pid) {
  std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::string arg;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(arg);
      arg.clear();
    } else {
      arg.push_back(c);
    }
  }
  return args;
}

bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (alive(pid)) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::vector<std::string> answer(const std::string& line, bool all) {
  const std::string op = desktop::testing::op_of(line);
  const std::string id = std::to_string(desktop::testing::request_id_of(line));
  if (op == "hello") return {"{\"kind\":\"response\",\"request_id\":" + id + ",\"response\":{\"op\":\"hello\",\"version\":\"0.2.45\"}}\n"};
  if (!all) return {};
  return {"{\"kind\":\"response\",\"request_id\":" + id + ",\"response\":{\"op\":\"ok\"}}\n"};
}

class ShellGui : public testing::Test {
 protected:
  void SetUp() override {
    if (!session_.ok()) GTEST_SKIP() << "no X server (Xvfb) available";
    ASSERT_TRUE(session_.window_manager_ready()) << "the window manager did not start";
    home_ = fs::temp_directory_path() / ("shell-gui-" + std::to_string(::getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_ / "programdata");
    address_ = desktop::testing::private_pipe_address();
    tray_host_ = std::make_unique<Child>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                 "120", "--height", "24"},
        session_.env());
  }
  void TearDown() override {
    program_.reset();
    tray_host_.reset();
    remove_tree(home_);
  }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    extra["HOME"] = home_.string();
    extra["XDG_DATA_HOME"] = (home_ / "data").string();
    extra["XDG_STATE_HOME"] = (home_ / "state").string();
    extra["XDG_CONFIG_HOME"] = (home_ / "config").string();
    extra["TESSALINE_PIPE"] = address_;
    extra["ProgramData"] = (home_ / "programdata").string();
    return session_.env(extra);
  }

  // The probe, with the service program looked for in `service_folder`.
  void start_probe(const fs::path& service_folder, std::string quit_wait_ms = "5000",
                   std::map<std::string, std::string> extra = {}) {
    program_ = std::make_unique<Child>(
        std::vector<std::string>{SHELL_PROBE_PATH, (home_ / "webdata").string(), service_folder.string(), quit_wait_ms},
        env(std::move(extra)));
    ASSERT_TRUE(wait_for_output("READY", 30s)) << program_->wait(1s).err;
  }

  void start_vpn() { program_ = std::make_unique<Child>(std::vector<std::string>{TESSALINE_VPN_PATH}, env()); }

  bool wait_for_output(const std::string& line, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      for (const auto& l : lines_of(program_->out_path())) {
        if (l == line) return true;
      }
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  std::size_t count_output(const std::string& line) {
    auto lines = lines_of(program_->out_path());
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  // Waits until `line` has come `count` times, then a little longer for any that should not come.
  std::size_t count_output_after(const std::string& line, std::size_t count, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (count_output(line) < count && Clock::now() < end) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s);
    return count_output(line);
  }

  bool main_window_visible() { return !session_.run({"xdotool", "search", "--onlyvisible", "--name", "^Tessaline$"}).empty(); }

  bool wait_visible(bool visible, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (main_window_visible() != visible) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // The tray icon's window, once the tray host has taken it in. The window exists, named, before
  // it is embedded; the program learns of the embedding a moment after the reparenting, so a
  // little more time is given for that.
  std::vector<std::string> wait_for_tray_icon() {
    auto icons = session_.wait_for_windows("^Tessaline VPN$", 20s);
    if (icons.size() != 1) return icons;
    const auto end = Clock::now() + 20s;
    const auto parent_is_root = [&] {
      const std::string tree = session_.run({"xwininfo", "-tree", "-id", icons[0]});
      const auto parent = tree.find("Parent window id:");
      return parent == std::string::npos || tree.find("(the root window)", parent) < tree.find('\n', parent);
    };
    while (parent_is_root()) {
      if (Clock::now() >= end) return {};
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(500ms);
    return icons;
  }

  void click_tray(int button) {
    auto icons = wait_for_tray_icon();
    ASSERT_EQ(icons.size(), 1u) << "no tray icon";
    auto g = session_.geometry(icons[0]);
    ASSERT_TRUE(g);
    session_.run({"xdotool", "mousemove", std::to_string(g->x + g->width / 2), std::to_string(g->y + g->height / 2),
                  "click", std::to_string(button)});
  }

  // Right click, then the n-th item (separators do not count): 1 Show, 2 Hide window, 3 Connect,
  // 4 Disconnect, 5 Quit.
  void choose_menu_item(int n) {
    click_tray(3);
    ASSERT_TRUE(session_.wait_for_popup_menu(10s)) << "the tray menu did not open";
    std::this_thread::sleep_for(200ms);
    std::vector<std::string> keys{"xdotool", "key", "--delay", "50"};
    for (int i = 0; i < n; ++i) keys.push_back("Down");
    keys.push_back("Return");
    session_.run(keys);
  }

  pid_t wait_for_service_child(std::chrono::milliseconds limit = 20s) {
    const auto end = Clock::now() + limit;
    for (;;) {
      auto children = children_named(program_->pid(), "tessaline-tunneld");
      // Its arguments show once the exec has finished.
      if (!children.empty() && !cmdline_of(children[0]).empty()) return children[0];
      if (Clock::now() >= end) return -1;
      std::this_thread::sleep_for(50ms);
    }
  }

  XSession session_;
  fs::path home_;
  std::string address_;
  std::unique_ptr<Child> tray_host_;
  std::unique_ptr<Child> program_;
};

TEST_F(ShellGui, CloseHidesAndTheTrayBringsTheWindowBack) {
  FakeService service(address_);
  service.set_script([](const std::string& line) { return answer(line, true); });
  ASSERT_TRUE(service.listen());
  start_probe(home_);
  ASSERT_TRUE(wait_visible(true));
  // Close hides only once the tray shows the icon: until then it would quit.
  ASSERT_FALSE(wait_for_tray_icon().empty()) << "no tray icon";

  auto windows = session_.wait_for_windows("^Tessaline$", 10s);
  ASSERT_FALSE(windows.empty());
  session_.run({"xdotool", "windowactivate", "--sync", windows[0], "key", "alt+F4"});
  EXPECT_TRUE(wait_visible(false)) << "closing did not hide the window; active: "
                                   << session_.run({"xprop", "-root", "_NET_ACTIVE_WINDOW"}) << "main: " << windows[0];
  EXPECT_TRUE(program_->running());

  ASSERT_NO_FATAL_FAILURE(click_tray(1));
  EXPECT_TRUE(wait_visible(true)) << "a left click did not show the window";

  ASSERT_NO_FATAL_FAILURE(choose_menu_item(2));
  EXPECT_TRUE(wait_visible(false)) << "Hide window";
  ASSERT_NO_FATAL_FAILURE(choose_menu_item(1));
  EXPECT_TRUE(wait_visible(true)) << "Show";
  EXPECT_TRUE(program_->running());
}

TEST_F(ShellGui, MenuRaisesItsEventsAndDisconnectReachesTheService) {
  FakeService service(address_);
  service.set_script([](const std::string& line) { return answer(line, true); });
  ASSERT_TRUE(service.listen());
  start_probe(home_);
  ASSERT_TRUE(service.wait_for_lines(1, 20s));  // the hello: the client is registered right after it
  std::this_thread::sleep_for(300ms);

  ASSERT_NO_FATAL_FAILURE(choose_menu_item(3));
  EXPECT_TRUE(wait_for_output("EVENT tray-connect null", 10s));
  ASSERT_NO_FATAL_FAILURE(choose_menu_item(4));
  EXPECT_TRUE(wait_for_output("EVENT tray-disconnect null", 10s));
  ASSERT_TRUE(service.wait_for_lines(2, 10s));
  std::this_thread::sleep_for(500ms);
  auto lines = service.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return desktop::testing::op_of(l) == "disconnect"; }),
            1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return desktop::testing::op_of(l) == "connect"; }),
            0);  // Connect only tells the page
}

TEST_F(ShellGui, ShortcutRaisesOneEventPerPress) {
  start_probe(home_);
  const std::string event = "EVENT hotkey-toggle-connect null";
  session_.run({"xdotool", "key", "ctrl+shift+b"});
  ASSERT_TRUE(wait_for_output(event, 10s));
  session_.run({"xdotool", "key", "ctrl+shift+b"});
  session_.run({"xdotool", "key", "ctrl+b"});
  session_.run({"xdotool", "key", "ctrl+shift+alt+b"});
  // Held down: still one press.
  session_.run({"xdotool", "keydown", "ctrl+shift+b"});
  std::this_thread::sleep_for(1500ms);
  session_.run({"xdotool", "keyup", "ctrl+shift+b"});
  EXPECT_EQ(count_output_after(event, 3, 10s), 3u);
}

TEST_F(ShellGui, QuitWaitsFiveSecondsForASilentService) {
  FakeService service(address_);
  service.set_script([](const std::string& line) { return answer(line, false); });
  ASSERT_TRUE(service.listen());
  start_probe(home_);
  ASSERT_TRUE(service.wait_for_lines(1, 20s));
  std::this_thread::sleep_for(300ms);

  const auto chosen = Clock::now();
  ASSERT_NO_FATAL_FAILURE(choose_menu_item(5));
  // The wait starts between the choice and the request's arrival; it is measured from both.
  ASSERT_TRUE(service.wait_for_lines(2, 10s));
  const auto asked = Clock::now();
  EXPECT_EQ(desktop::testing::op_of(service.lines().back()), "shutdown");
  const auto result = program_->wait(20s);
  const auto ended = Clock::now();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_GE(ended - chosen, 5s);
  // Well short of the client's own 10 s reply wait.
  EXPECT_LT(ended - asked, 8s);
}

// The real service: started beside the program, its state reaches the page, Quit ends both.
TEST_F(ShellGui, RealServiceStateReachesThePageAndQuitEndsIt) {
  // A quit wait far longer than a live service needs to answer.
  start_probe(fs::path(TUNNELD_PATH).parent_path(), "30000", {{"SHELL_PROBE_CONNECT", "1"}});
  const pid_t service = wait_for_service_child();
  ASSERT_GT(service, 0) << "the service was not started";
  EXPECT_EQ(cmdline_of(service), (std::vector<std::string>{TUNNELD_PATH, "run"}));
  ASSERT_TRUE(wait_for_output("CONNECT ok", 20s)) << program_->wait(1s).err;
  bool state_seen = false;
  for (int i = 0; i < 100 && !state_seen; ++i) {
    for (const auto& line : lines_of(program_->out_path())) {
      // "connecting", or already "failed": quick changes may reach a client as one.
      state_seen = state_seen || (line.starts_with("EVENT tunnel:state {\"state\":") &&
                                  line.find(",\"active\":\"probe\",\"since_unix\":") != std::string::npos);
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(state_seen) << read_file(program_->out_path());

  const auto chosen = Clock::now();
  ASSERT_NO_FATAL_FAILURE(choose_menu_item(5));
  const auto result = program_->wait(40s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_LT(Clock::now() - chosen, 15s) << "a live service answers shutdown at once";
  EXPECT_TRUE(gone_within(service, 10s)) << "the service outlived the program";
}

TEST_F(ShellGui, ProgramStartsTheServiceAndTakesItAlongWhenKilled) {
  start_vpn();
  const pid_t service = wait_for_service_child();
  ASSERT_GT(service, 0) << program_->wait(1s).err;
  EXPECT_EQ(cmdline_of(service), (std::vector<std::string>{TUNNELD_PATH, "run"}));
  ::kill(program_->pid(), SIGKILL);
  EXPECT_TRUE(gone_within(service, 10s));
}

TEST_F(ShellGui, TermSignalEndsTheProgramLikeQuit) {
  start_vpn();
  const pid_t service = wait_for_service_child();
  ASSERT_GT(service, 0) << program_->wait(1s).err;
  ASSERT_FALSE(session_.wait_for_windows("^Tessaline VPN$", 20s).empty());
  ::kill(program_->pid(), SIGTERM);
  const auto result = program_->wait(20s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(gone_within(service, 10s));
}

// The tray host takes the icon in while the page loads: nothing may go wrong in the toolkit on
// the way (a tray icon that asked to be docked twice got a Gdk-CRITICAL when it was mapped).
TEST_F(ShellGui, StartWithATrayHostLogsNoToolkitCriticals) {
  start_vpn();
  ASSERT_FALSE(session_.wait_for_windows("^Tessaline VPN$", 20s).empty()) << program_->wait(1s).err;
  ASSERT_TRUE(wait_visible(true)) << program_->wait(1s).err;
  // Ended like Quit, through the main loop: events still queued are handled before the end.
  ::kill(program_->pid(), SIGTERM);
  const auto result = program_->wait(20s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err.find("-CRITICAL"), std::string::npos) << result.err;
}

TEST_F(ShellGui, RunningServiceIsNeitherStartedNorEnded) {
  Child own({TUNNELD_PATH, "run"}, env());
  ::setenv("TESSALINE_PIPE", address_.c_str(), 1);
  bool up = false;
  for (const auto end = Clock::now() + 30s; !up && Clock::now() < end;) {
    up = desktop::probe_tunneld_pipe(desktop::system_pipe_opener()).has_value();
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << own.wait(1s).err;
  start_vpn();
  ASSERT_FALSE(session_.wait_for_windows("^Tessaline VPN$", 20s).empty()) << program_->wait(1s).err;
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(children_named(program_->pid(), "tessaline-tunneld").empty());
  ::kill(program_->pid(), SIGTERM);
  EXPECT_EQ(program_->wait(20s).exit_code, 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(own.running()) << "the program ended a service it did not start";
}

// Without a tray host nothing could bring a hidden window back: closing it ends the program.
TEST_F(ShellGui, CloseWithoutATrayHostQuits) {
  tray_host_.reset();
  FakeService service(address_);
  service.set_script([](const std::string& line) { return answer(line, true); });
  ASSERT_TRUE(service.listen());
  start_probe(home_);
  ASSERT_TRUE(wait_visible(true));
  auto windows = session_.wait_for_windows("^Tessaline$", 10s);
  ASSERT_FALSE(windows.empty());
  session_.run({"xdotool", "windowactivate", "--sync", windows[0], "key", "alt+F4"});
  const auto result = program_->wait(20s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// Hidden and shown again, the window comes back where the user left it, not centred.
TEST_F(ShellGui, HideAndShowKeepTheWindowsPlace) {
  start_probe(home_);
  ASSERT_TRUE(wait_visible(true));
  auto windows = session_.wait_for_windows("^Tessaline$", 10s);
  ASSERT_FALSE(windows.empty());
  session_.run({"xdotool", "windowsize", "--sync", windows[0], "420", "640"});
  session_.run({"xdotool", "windowmove", "--sync", windows[0], "40", "50"});
  auto moved = session_.geometry(windows[0]);
  for (const auto end = Clock::now() + 10s; moved && (moved->x != 40 || moved->width != 420) && Clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    moved = session_.geometry(windows[0]);
  }
  ASSERT_TRUE(moved);
  ASSERT_EQ(std::pair(moved->x, moved->y), std::pair(40, 50));

  ASSERT_NO_FATAL_FAILURE(choose_menu_item(2));
  ASSERT_TRUE(wait_visible(false)) << "Hide window";
  ASSERT_NO_FATAL_FAILURE(choose_menu_item(1));
  ASSERT_TRUE(wait_visible(true)) << "Show";
  std::this_thread::sleep_for(500ms);
  const auto shown = session_.geometry(session_.wait_for_windows("^Tessaline$", 10s).at(0));
  ASSERT_TRUE(shown);
  EXPECT_EQ(std::pair(shown->x, shown->y), std::pair(40, 50));
  EXPECT_EQ(std::pair(shown->width, shown->height), std::pair(420, 640));
}

}  // namespace
}  // namespace tessaline::testing_gui
