// The commands called from a page in a real window, through the real bridge, with and without
// a running tessaline-tunneld.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "x_session.hpp"

extern char** environ;

namespace tessaline::testing_gui {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs the bridge probe in a real X session, optionally beside a spawned tunnel service, and
// checks the JSON report it prints. The X session is shared by the whole suite. Each test gets its
// own home folder named from the process id and test name, and a pipe name built from the process
// id alone.
class CommandsBridge : public testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = new XSession(); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    if (!session_->ok()) GTEST_SKIP() << "no X server (Xvfb) available";
    home_ = fs::temp_directory_path() / ("commands-bridge-" + std::to_string(::getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing first clears any leftover folder from an earlier run with the same process id and
    // test name.
    fs::remove_all(home_);
    fs::create_directories(home_ / "programdata");
    pipe_ = "@tessaline-commands-bridge-" + std::to_string(::getpid());
  }
  void TearDown() override {
    // tunneld_ stays -1 unless start_tunneld spawned the service; it is stopped with SIGTERM and
    // reaped before the home folder is removed.
    if (tunneld_ > 0) {
      ::kill(tunneld_, SIGTERM);
      ::waitpid(tunneld_, nullptr, 0);
    }
    fs::remove_all(home_);
  }

  void start_tunneld() {
    char* argv[] = {const_cast<char*>(TUNNELD_PROGRAM), const_cast<char*>("run"), nullptr};
    const std::string env_pipe = "TESSALINE_PIPE=" + pipe_;
    const std::string env_data = "ProgramData=" + (home_ / "programdata").string();
    // The service gets only these three variables, so it sees the test pipe and a private
    // ProgramData folder and nothing from the caller's environment.
    std::vector<char*> envp{const_cast<char*>(env_pipe.c_str()), const_cast<char*>(env_data.c_str()),
                            const_cast<char*>("NO_COLOR=1"), nullptr};
    const std::string log = (home_ / "tunneld.err").string();
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The child's standard error goes to tunneld.err, which the loop below polls for readiness and
    // the failure message quotes.
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::posix_spawn(&tunneld_, TUNNELD_PROGRAM, &files, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&files);
    // Polls every 50 ms for up to 30 s until the log contains "listening"; the probe is started
    // only after this returns.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (read_file(home_ / "tunneld.err").find("listening") != std::string::npos) return;
    }
    FAIL() << "tunneld did not come up: " << read_file(home_ / "tunneld.err");
  }

  static std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  Json probe(bool with_tunneld) {
    std::vector<std::string> argv{COMMANDS_BRIDGE_PROBE, (home_ / "webview").string()};
    if (with_tunneld) argv.push_back("tunneld");
    // HOME and the XDG variables point into the per-test home, so the store, the install id and
    // the autostart entry land under home_, where expect_local_commands looks for them.
    Child child(argv, session_->env({{"HOME", home_.string()},
                                      {"XDG_DATA_HOME", (home_ / "data").string()},
                                      {"XDG_STATE_HOME", (home_ / "state").string()},
                                      {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                      {"TESSALINE_PIPE", pipe_}}));
    // The 45 s limit exceeds the probe's own 40 s watchdog, so a stuck page shows up as exit code
    // 3 rather than as a wait timeout.
    const ProcessResult run = child.wait(std::chrono::seconds(45));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto at = run.out.find("REPORT ");
    if (at == std::string::npos) return Json();
    const auto end = run.out.find('\n', at);
    // The offset of 7 skips "REPORT ". Parsing runs without exceptions, so malformed text yields a
    // discarded value, which is not an object and fails the callers' is_object check.
    Json report = Json::parse(run.out.substr(at + 7, end - at - 7), nullptr, false);
    EXPECT_FALSE(report.contains("failed")) << report.dump();
    return report;
  }

  // The store, start-at-log-on and window commands, the same in both runs.
  void expect_local_commands(const Json& r) {
    // Each report entry is an object whose "ok" holds the reply's JSON as a string, or whose "err"
    // holds the error text, so a string reply appears quoted inside a string.
    EXPECT_EQ(r["version"], Json::parse(R"({"ok":"\"0.2.45\""})"));
    EXPECT_EQ(r["baseUrl"], Json::parse(R"({"ok":"\"https://panel.example.test:8443\""})"));
    // installId holds two calls, and both must succeed with the same 38-character value.
    ASSERT_TRUE(r["installId"][0].contains("ok")) << r["installId"].dump();
    EXPECT_EQ(r["installId"][0]["ok"].get<std::string>().size(), 38u);
    EXPECT_EQ(r["installId"][0], r["installId"][1]);
    EXPECT_EQ(r["getAbsent"], Json::parse(R"({"ok":"null"})"));
    EXPECT_EQ(r["set"], Json::parse(R"({"ok":"null"})"));
    // The stored value contains non-ASCII UTF-8 bytes, so the round trip through the page and the
    // store must keep them byte for byte.
    EXPECT_EQ(r["get"], Json::parse("{\"ok\":\"\\\"t\xc3\xb8ken \xe2\x9c\x93\\\"\"}"));
    EXPECT_EQ(r["remove"], Json::parse(R"({"ok":"null"})"));
    EXPECT_EQ(r["getRemoved"], Json::parse(R"({"ok":"null"})"));
    ASSERT_TRUE(r["badKey"]["err"].is_string()) << r["badKey"].dump();
    EXPECT_NE(r["badKey"]["err"].get<std::string>().find("`key`"), std::string::npos);
    EXPECT_EQ(r["autostart"], Json::parse(R"([{"ok":"false"},{"ok":"true"},{"ok":"false"}])"));
    EXPECT_EQ(r["autostartOn"], Json::parse(R"({"ok":"null"})"));
    EXPECT_EQ(r["autostartOff"], Json::parse(R"({"ok":"null"})"));
    ASSERT_TRUE(r["autostartBad"]["err"].is_string()) << r["autostartBad"].dump();
    EXPECT_NE(r["autostartBad"]["err"].get<std::string>().find("`enabled`"), std::string::npos);
    EXPECT_EQ(r["toggle"], Json::parse(R"([{"ok":"null"},{"ok":"null"}])"));
    ASSERT_TRUE(r["caseVariant"]["err"].is_string()) << r["caseVariant"].dump();
    EXPECT_NE(r["caseVariant"]["err"].get<std::string>().find("not found"), std::string::npos);

    EXPECT_TRUE(fs::exists(home_ / "data" / "Tessaline" / "install_id"));
    // After the page removes its key, the kv folder must exist but be empty, and since autostart
    // ends disabled, no entry file may remain.
    EXPECT_TRUE(fs::is_empty(home_ / "data" / "Tessaline" / "kv"));
    EXPECT_FALSE(fs::exists(home_ / "config" / "autostart" / "Tessaline.desktop"));
  }

  static XSession* session_;
  fs::path home_;
  std::string pipe_;
  pid_t tunneld_ = -1;
};

XSession* CommandsBridge::session_ = nullptr;

TEST_F(CommandsBridge, WithoutTheTunnelServiceTheTunnelCommandsAreRefused) {
  const Json r = probe(false);
  ASSERT_TRUE(r.is_object());
  expect_local_commands(r);
  // Without a registered tunnel client, all three tunnel commands are refused with the same
  // not-managed text, naming the field and the command.
  EXPECT_EQ(r["status"]["err"], "state not managed for field `tunneld` on command `tunnel_status`");
  EXPECT_EQ(r["disconnect"]["err"], "state not managed for field `tunneld` on command `tunnel_disconnect`");
  EXPECT_EQ(r["installBadName"]["err"], "state not managed for field `tunneld` on command `tunnel_install_config`");
}

TEST_F(CommandsBridge, TunnelCommandsReachARunningService) {
  start_tunneld();
  const Json r = probe(true);
  ASSERT_TRUE(r.is_object());
  expect_local_commands(r);
  // The status value is compared as a string, so the key order and the null fields must match
  // exactly.
  EXPECT_EQ(r["status"]["ok"],
            R"({"state":"disconnected","active":null,"since_unix":null,"last_handshake_unix":null})");
  EXPECT_EQ(r["disconnect"], Json::parse(R"({"ok":"null"})"));
  ASSERT_TRUE(r["installBadName"]["err"].is_string()) << r["installBadName"].dump();
  // With the service running, the bad-name install call gets past the missing-client check and
  // fails on its `name` argument instead.
  EXPECT_NE(r["installBadName"]["err"].get<std::string>().find("`name`"), std::string::npos);
}

}  // namespace
}  // namespace tessaline::testing_gui
