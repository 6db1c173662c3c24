// The tunnel commands against a real tessaline-tunneld on a private socket, through the real
// tunnel-service client.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../../../platform/tests/temp_user_home.hpp"
#include "harness.hpp"
#include "tessaline/desktop/tunneld_client/pipe_connection.hpp"
#include "tessaline/desktop/tunneld_client/tunneld_client.hpp"

// Declared here so posix_spawn can hand the child this process's environment, including the
// variables SetUp sets just before spawning.
extern char** environ;

namespace tessaline::desktop::commands {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::value_of;

// Discards every event, because the round trip only checks command replies.
class NoEvents final : public EventEmitter {
 public:
  void emit(std::string_view, std::string) override {}
};

// Starts one tessaline-tunneld child for each test and stops it afterwards; every test runs
// against a daemon of its own.
class TunneldRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef TUNNELD_PROGRAM
    GTEST_SKIP() << "tessaline-tunneld is not part of this build";
#else
    // The process id in the address keeps test processes that run at once from sharing one daemon.
    address_ = "@tessaline-commands-test-" + std::to_string(::getpid());
    ::setenv("TESSALINE_PIPE", address_.c_str(), 1);
    ::setenv("ProgramData", (home_.root() / "programdata").c_str(), 1);
    // Both variables and this folder must exist before the spawn, because the child gets a copy of
    // the environment as it is at that moment.
    std::filesystem::create_directories(home_.root() / "programdata");
    const std::string program = TUNNELD_PROGRAM;
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("run"), nullptr};
    const std::string log = (home_.root() / "tunneld.err").string();
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The daemon's stderr goes to tunneld.err in the temporary home, truncated on each run, so a
    // failed start-up leaves its output behind.
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &files, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    ASSERT_EQ(spawned, 0);
    // Polls up to 100 times, 50 ms apart, so the daemon gets about 5 s to open its pipe.
    for (int i = 0; i < 100 && !probe_tunneld_pipe(system_pipe_opener()); ++i) std::this_thread::sleep_for(50ms);
    // A last probe after the loop turns a daemon that never came up into a test failure.
    ASSERT_TRUE(probe_tunneld_pipe(system_pipe_opener())) << "tunneld did not come up";
#endif
  }
  // pid_ stays -1 when the test was skipped, so no signal is sent then; waitpid reaps the stopped
  // child.
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::unsetenv("TESSALINE_PIPE");
    ::unsetenv("ProgramData");
  }

  tessaline::testing::TempHome home_;
  std::string address_;
  pid_t pid_ = -1;
};

TEST_F(TunneldRoundTrip, StatusAndDisconnectReachTheService) {
  Harness h;
  h.managed->register_tunneld(
      std::make_shared<TunneldClient>(TunneldClient::start(system_pipe_opener(), std::make_shared<NoEvents>())));
  // A newly started daemon reports no tunnel, so every optional field is null.
  EXPECT_EQ(value_of(h.call("tunnel_status")),
            R"({"state":"disconnected","active":null,"since_unix":null,"last_handshake_unix":null})");
  EXPECT_EQ(value_of(h.call("tunnel_disconnect")), "null");
}

}  // namespace
}  // namespace tessaline::desktop::commands
