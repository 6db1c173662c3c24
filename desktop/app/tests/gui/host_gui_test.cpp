// The host in a real window: the page calls commands and receives events over the bridge.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <nlohmann/json.hpp>

#include "x_session.hpp"

namespace tessaline::testing_gui {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// One probe run: the process result plus what its labelled output lines carried. report stays
// null, frame_calls -1 and web_dfg_jit empty when the probe never printed the matching line.
struct ProbeRun {
  ProcessResult process;
  Json report;
  int frame_calls = -1;
  std::string web_dfg_jit;  // the optimising compiler's switch in the web process's environment
};

class HostWindow : public testing::Test {
 protected:
  // One X session serves every test of the suite; it is created before the first test and deleted
  // after the last.
  static void SetUpTestSuite() { session_ = new XSession(); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    // Without a display the test is skipped, not failed.
    if (!session_->ok()) GTEST_SKIP() << "no X server (Xvfb) available";
    ASSERT_TRUE(session_->window_manager_ready()) << "the window manager did not start";
    // The folder name joins the process id and the test name, so tests and parallel runs never
    // share a folder; remove_all clears one left by an earlier run with the same id.
    data_ = fs::temp_directory_path() / ("host-probe-" + std::to_string(::getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(data_);
    fs::create_directories(data_);
  }
  void TearDown() override { remove_tree(data_); }

  // Runs host_probe with mode, data folder and value, with HOME pointed at the data folder. It
  // waits at most 45 s, longer than the probe's own 40 s watchdog, so the probe normally ends by
  // itself.
  ProbeRun probe(const std::string& mode, const std::string& value = "",
                 std::map<std::string, std::string> env = {}) {
    env["HOME"] = data_.string();
    Child child({HOST_PROBE_PATH, mode, data_.string(), value}, session_->env(env));
    ProbeRun run;
    run.process = child.wait(std::chrono::seconds(45));
    const auto at = run.process.out.find("REPORT ");
    if (at != std::string::npos) {
      const auto end = run.process.out.find('\n', at);
      // 7 is the length of "REPORT ", so parsing starts at the JSON text. Exceptions are off, so
      // malformed text gives a discarded value, and the tests' is_object checks reject it.
      run.report = Json::parse(run.process.out.substr(at + 7, end - at - 7), nullptr, false);
    }
    if (const auto f = run.process.out.find("FRAME_CALLS "); f != std::string::npos) {
      // 12 is the length of both "FRAME_CALLS " and "WEB_DFG_JIT ", so each read starts just after
      // its label.
      run.frame_calls = std::atoi(run.process.out.c_str() + f + 12);
    }
    if (const auto j = run.process.out.find("WEB_DFG_JIT "); j != std::string::npos) {
      run.web_dfg_jit = run.process.out.substr(j + 12, run.process.out.find('\n', j) - j - 12);
    }
    return run;
  }

  static XSession* session_;
  fs::path data_;
};

XSession* HostWindow::session_ = nullptr;

TEST_F(HostWindow, PageCallsCommandsAndHearsEvents) {
  const ProbeRun run = probe("bridge");
  ASSERT_EQ(run.process.exit_code, 0) << run.process.err;
  const Json& r = run.report;
  ASSERT_TRUE(r.is_object()) << run.process.out << run.process.err;
  ASSERT_FALSE(r.contains("failed")) << r.dump();

  // A value comes back as the very JSON text the command gave.
  EXPECT_TRUE(r["valueKeptText"].get<bool>()) << r["value"].dump();
  // The probe's command_error answer comes back parsed, under "err".
  EXPECT_EQ(r["commandError"], Json::parse(R"({"err":{"code":"storage","data":{"message":"disk \"full\""}}})"));
  EXPECT_EQ(r["frameworkError"]["err"], "invalid args `key` for command `secure_get`: missing");
  EXPECT_EQ(r["unknown"]["err"], "Command no_such_command not found");
  EXPECT_EQ(r["refused"]["err"], "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(r["allowed"]["ok"], "false");
  EXPECT_EQ(r["later"]["ok"], R"({"x":1})");
  EXPECT_EQ(r["notAnObject"]["err"], "invalid args for command `echo`: expected an object");

  // 100 events from a worker thread, in order, as JSON text; none after unlisten.
  ASSERT_EQ(r["events"].size(), 100u);
  // Event i must read exactly {"n":i,"k":"v"}; for i = 7 that is {"n":7,"k":"v"}. This proves that
  // order and text survive the worker thread's emits.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(r["events"][i], R"({"n":)" + std::to_string(i) + R"(,"k":"v"})");
  // The count is still 100 after unlisten, so no later event reached the page.
  EXPECT_EQ(r["eventsAfterUnlisten"], 100);

  // The page's content-security policy holds.
  EXPECT_FALSE(r["inlineRan"].get<bool>());
  EXPECT_FALSE(r["evalRan"].get<bool>());
  const std::string violations = r["cspViolations"].dump();
  // Violations of both script-src and connect-src must have been reported.
  EXPECT_NE(violations.find("script-src"), std::string::npos) << violations;
  EXPECT_NE(violations.find("connect-src"), std::string::npos) << violations;

  // The page cannot leave the application or open windows.
  EXPECT_FALSE(r["windowOpened"].get<bool>());
  EXPECT_EQ(r["location"], "tessaline://localhost/index.html");
  EXPECT_EQ(r["origin"], "tessaline://localhost");
  EXPECT_TRUE(r["userAgent"].get<std::string>().starts_with("TessalineVPN/1.0 (Windows; WebKitGTK "));

  // A frame of another origin reaches neither the page's bridge nor the program.
  ASSERT_TRUE(r["frame"].is_object()) << r.dump();
  EXPECT_FALSE(r["frame"]["reachedParent"].get<bool>());
  // The probe counted no frame_call commands, so nothing the foreign frame sent reached the invoke
  // handler.
  EXPECT_EQ(run.frame_calls, 0);
  // Only when the frame had a channel to post on must the host's standard error show that a page
  // message was dropped.
  if (r["frame"]["channel"].get<bool>()) {
    EXPECT_NE(run.process.err.find("dropped a page message"), std::string::npos);
  }
}

// The web process runs without the engine's optimising compilers, whose code for the screens the
// page shows kept growing the process for hours; a value the user set is kept.
TEST_F(HostWindow, TheWebProcessRunsWithoutTheOptimisingCompiler) {
  // Each case sets JSC_useDFGJIT or leaves it unset, and gives the value the web process must end
  // up with: unset becomes "false", and a user's "true" is kept.
  const struct {
    const char* user_value;  // nullptr: not set
    const char* expected;
  } cases[] = {{nullptr, "false"}, {"true", "true"}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.user_value != nullptr) env["JSC_useDFGJIT"] = c.user_value;
    // The probe reads the variable from the environment of its own web process, or gives "-" when
    // there is none.
    const ProbeRun run = probe("bridge", "", env);
    ASSERT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_EQ(run.web_dfg_jit, c.expected) << (c.user_value ? c.user_value : "not set") << "\n" << run.process.out;
  }
}

TEST_F(HostWindow, PageStorageSurvivesARestart) {
  const ProbeRun first = probe("storage", "kept-value");
  ASSERT_EQ(first.process.exit_code, 0) << first.process.err;
  // The first run finds nothing stored, and must leave the web view's profile folder inside the
  // data folder.
  EXPECT_TRUE(first.report["stored"].is_null()) << first.report.dump();
  EXPECT_TRUE(fs::exists(data_ / "EBWebView" / "Default"));

  const ProbeRun second = probe("storage", "next-value");
  ASSERT_EQ(second.process.exit_code, 0) << second.process.err;
  // The second run uses the same data folder and must read back the first run's value, not its
  // own.
  EXPECT_EQ(second.report["stored"], "kept-value") << second.report.dump();
}

TEST_F(HostWindow, ThePageMovesAndMaximizesItsFramelessWindow) {
  using namespace std::chrono_literals;
  // The probe is left running rather than waited for, because the test drives its window while it
  // runs.
  Child child({HOST_PROBE_PATH, "drag", data_.string()}, session_->env({{"HOME", data_.string()}}));
  const auto windows = session_->wait_for_windows("^Tessaline$", 20s);
  ASSERT_EQ(windows.size(), 1u);
  const std::string& id = windows[0];
  // Wait until the page has installed its handlers.
  for (int i = 0; i < 200 && child.running(); ++i) {
    std::ifstream out(child.out_path());
    std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    if (text.find("READY") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  const auto before = session_->geometry(id);
  ASSERT_TRUE(before);
  const int x = before->x + 100;
  const int y = before->y + 100;
  // Presses 100 pixels inside the window's corner; the page's handlers then move the window as the
  // pointer moves.
  session_->run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "mousedown", "1"});
  std::this_thread::sleep_for(300ms);
  // Ten steps of -10 in x and +5 in y move the pointer by -100 and +50 in total, which the window
  // must follow to within 10 pixels.
  for (int step = 1; step <= 10; ++step) {
    session_->run({"xdotool", "mousemove", "--sync", std::to_string(x - 10 * step), std::to_string(y + 5 * step)});
  }
  session_->run({"xdotool", "mouseup", "1"});
  // The move and the maximizing are waited for; their outcome is what is checked.
  auto settled = [&](auto done) {
    auto g = session_->geometry(id);
    for (const auto end = std::chrono::steady_clock::now() + 10s; g && !done(*g) && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      g = session_->geometry(id);
    }
    return g;
  };
  // Waiting for 90 of the expected 100 pixels leaves room for the tolerance of 10 below.
  const auto moved = settled([&](const XSession::Geometry& g) { return g.x <= before->x - 90; });
  ASSERT_TRUE(moved);
  EXPECT_NEAR(moved->x, before->x - 100, 10);
  EXPECT_NEAR(moved->y, before->y + 50, 10);

  // A double click 50 pixels inside the moved window asks the page to maximize it.
  session_->run({"xdotool", "mousemove", "--sync", std::to_string(moved->x + 50), std::to_string(moved->y + 50), "click",
                 "--repeat", "2", "--delay", "80", "1"});
  // Maximized means the window is as wide as the screen; its height must exceed 700 of the
  // screen's 800.
  const auto maximized = settled([&](const XSession::Geometry& g) { return g.width == session_->width(); });
  ASSERT_TRUE(maximized);
  EXPECT_EQ(maximized->width, session_->width());
  EXPECT_GT(maximized->height, 700);
}

}  // namespace
}  // namespace tessaline::testing_gui
