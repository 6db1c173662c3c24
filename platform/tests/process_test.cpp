#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/process.hpp"

namespace tessaline::platform {
namespace {

Result<ProcessOutput> run_to_end(ProcessSpec spec) {
  asio::io_context io;
  auto future = asio::co_spawn(io, run_process(std::move(spec)), asio::use_future);
  io.run();
  return future.get();
}

TEST(ExitStatusText, DecimalHexAndSignal) {
  struct Case {
    ExitStatus status;
    std::string text;
  } cases[] = {
      {{0u, 0}, "exit code: 0"},
      {{1u, 0}, "exit code: 1"},
      {{0x7fffffffu, 0}, "exit code: 2147483647"},
      {{0x80000000u, 0}, "exit code: 0x80000000"},
      {{0xc0000005u, 0}, "exit code: 0xc0000005"},
      {{std::nullopt, 9}, "terminated by signal 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.status), c.text);
}

TEST(OsErrorText, MessageThenCode) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

TEST(RunProcess, PassesEachArgumentAsItIsWithoutAShell) {
  auto result = run_to_end({"/bin/sh", {"-c", "printf '%s|' \"$@\"; echo err >&2; exit 3", "sh", "a b", "$HOME", ";ls", "*"},
                            ChildOutput::Capture});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->out, "a b|$HOME|;ls|*|");
  EXPECT_EQ(result->err, "err\n");
  EXPECT_EQ(result->status, (ExitStatus{3u, 0}));
}

// A descriptor left open without close-on-exec (ours, or one the shell gave us) never reaches a
// child, whichever way its output goes.
TEST(RunProcess, ChildrenGetOnlyTheStandardStreams) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 77), 77);
  for (ChildOutput output : {ChildOutput::Capture, ChildOutput::Inherit}) {
    auto result = run_to_end({"/bin/sh", {"-c", "test -e /proc/self/fd/77 && exit 5; test -e /proc/self/fd/2 || exit 6; exit 0"},
                              output});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->status, (ExitStatus{0u, 0})) << static_cast<int>(output);
  }
  ::close(77);
  ::close(leaked);
}

TEST(RunProcess, CapturesLargeOutputOnBothStreamsWithoutDeadlock) {
  auto result = run_to_end({"/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, ChildOutput::Capture});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->out.size(), 300000u);
  EXPECT_EQ(result->err.size(), 300000u);
  EXPECT_TRUE(result->status.success());
}

TEST(RunProcess, ReportsASignal) {
  auto result = run_to_end({"/bin/sh", {"-c", "kill -9 $$"}, ChildOutput::Capture});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(exit_status_text(result->status), "terminated by signal 9");
}

TEST(RunProcess, MissingProgramIsAnOsErrorNotAnExitCode) {
  auto result = run_to_end({"/nonexistent/tool", {}, ChildOutput::Capture});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "No such file or directory (os error 2)");
}

TEST(RunProcess, NeverSearchesThePath) {
  auto result = run_to_end({"sh", {"-c", "exit 0"}, ChildOutput::Capture});
  EXPECT_FALSE(result.has_value());
}

TEST(RunProcess, ManyChildrenWaitedOnOneThread) {
  // Each child answers only once all eight run at the same time, which children started or
  // awaited one after another never do. No wall-clock limit: a loaded machine only slows them.
  auto dir = std::filesystem::temp_directory_path() / ("tessaline-children-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string all_here =
      "dir=$1; : > \"$dir/$0\"; n=0; "
      "while set -- \"$dir\"/*; [ $# -lt 8 ] && [ $n -lt 500 ]; do sleep 0.02; n=$((n+1)); done; "
      "[ $# -ge 8 ] && echo $0";
  asio::io_context io;
  std::vector<std::future<Result<ProcessOutput>>> futures;
  for (int i = 0; i < 8; ++i) {
    futures.push_back(asio::co_spawn(
        io, run_process({"/bin/sh", {"-c", all_here, std::to_string(i), dir.string()}, ChildOutput::Capture}),
        asio::use_future));
  }
  io.run();
  for (int i = 0; i < 8; ++i) {
    auto r = futures[i].get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, std::to_string(i) + "\n");
  }
  std::filesystem::remove_all(dir);
}

// Ended: no such process, or one that died and waits to be reaped by whoever adopted it.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z' || line[paren + 2] == 'X';
}

TEST(StartProcess, ChildDiesWithItsParent) {
  auto marker = std::filesystem::temp_directory_path() / ("tessaline-orphan-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  pid_t middle = ::fork();
  if (middle == 0) {
    asio::io_context io;
    // The shell becomes the sleep, so no stray process keeps the test's output open for 30 s.
    auto child = start_process(io.get_executor(), {"/bin/sh", {"-c", "echo $$ > " + marker.string() + "; exec sleep 30"}, ChildOutput::Inherit, true});
    if (!child) ::_exit(2);
    for (int i = 0; i < 2000 && !std::filesystem::exists(marker); ++i) ::usleep(10'000);
    ::usleep(50'000);
    ::_exit(0);  // the parent ends; the child must follow
  }
  int status;
  ::waitpid(middle, &status, 0);
  ASSERT_TRUE(std::filesystem::exists(marker));
  pid_t grandchild = 0;
  std::ifstream(marker) >> grandchild;
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = has_ended(grandchild);
    if (!gone) ::usleep(10'000);
  }
  if (!gone) ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(gone);
  std::filesystem::remove(marker);
}

std::filesystem::path marker_path(const std::string& what) {
  return std::filesystem::temp_directory_path() / ("tessaline-" + what + "-" + std::to_string(::getpid()));
}

pid_t read_pid_when_written(const std::filesystem::path& file) {
  pid_t pid = 0;
  for (int i = 0; i < 1000 && pid == 0; ++i) {
    std::ifstream(file) >> pid;
    if (pid == 0) ::usleep(10'000);
  }
  return pid;
}

bool ends_soon(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (has_ended(pid)) return true;
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  return false;
}

// The shell starts a sleep of its own that holds the output pipes: the limit must end both.
const char* const kHangsWithAGrandchild = "sleep 30 & echo $! > \"$0\"; wait";

TEST(RunProcessTimeLimit, KillsTheChildAndWhatItStartedAndSaysSo) {
  auto marker = marker_path("time-limit");
  std::filesystem::remove(marker);
  ProcessSpec spec{"/bin/sh", {"-c", kHangsWithAGrandchild, marker.string()}, ChildOutput::Capture};
  spec.time_limit = std::chrono::seconds(1);
  auto result = run_to_end(spec);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "timed out after 1 s");
  pid_t grandchild = read_pid_when_written(marker);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ends_soon(grandchild));
  std::filesystem::remove(marker);
}

TEST(RunProcessTimeLimit, AChildWithinItsLimitRunsAsBefore) {
  ProcessSpec spec{"/bin/sh", {"-c", "echo done; exit 4"}, ChildOutput::Capture};
  spec.time_limit = std::chrono::milliseconds(60'000);
  auto result = run_to_end(spec);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->out, "done\n");
  EXPECT_EQ(result->status, (ExitStatus{4u, 0}));
}

TEST(RunProcessTimeLimit, ShortLimitsAreWordedInMilliseconds) {
  ProcessSpec spec{"/bin/sh", {"-c", "exec sleep 30"}, ChildOutput::Capture};
  spec.time_limit = std::chrono::milliseconds(250);
  auto result = run_to_end(spec);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "timed out after 250 ms");
}

// The runner's own waits (the child, its output, its limit) must not race each other when the
// caller's executor runs on several threads; the ThreadSanitizer stage reports it when they do.
// Limits of nothing and of a moment end some children at about the time they exit.
TEST(RunProcessTimeLimit, ChildrenOnAPoolOfThreadsEachGetOneOutcome) {
  const std::chrono::milliseconds limits[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(1),
                                              std::chrono::milliseconds(60'000)};
  asio::thread_pool pool(4);
  std::vector<std::future<Result<ProcessOutput>>> futures;
  for (int i = 0; i < 30; ++i) {
    ProcessSpec spec{"/bin/sh", {"-c", "echo done"}, ChildOutput::Capture};
    spec.time_limit = limits[i % 3];
    futures.push_back(asio::co_spawn(pool.get_executor(), run_process(std::move(spec)), asio::use_future));
  }
  for (int i = 0; i < 30; ++i) {
    auto result = futures[i].get();
    if (limits[i % 3] == std::chrono::milliseconds(60'000)) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(result->out, "done\n");
    } else if (result) {
      EXPECT_EQ(result->out, "done\n");
    } else {
      EXPECT_EQ(result.error().message.rfind("timed out after ", 0), 0u) << result.error().message;
    }
  }
  pool.join();
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // every child reaped
}

// Waits until the file holds a process id (at most 20 s).
asio::awaitable<void> until_pid_written(std::filesystem::path file) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000; ++i) {
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    if (pid > 0) co_return;
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(asio::use_awaitable);
  }
}

// Cancels the call once the child has started its own child: a loaded machine may take long.
asio::awaitable<void> run_until_cancelled(ProcessSpec spec, std::filesystem::path marker) {
  using namespace asio::experimental::awaitable_operators;
  (void)co_await (run_process(std::move(spec)) || until_pid_written(std::move(marker)));
}

TEST(RunProcess, ACancelledCallKillsAndReapsItsChild) {
  auto marker = marker_path("cancelled");
  std::filesystem::remove(marker);
  asio::io_context io;
  ProcessSpec spec{"/bin/sh", {"-c", kHangsWithAGrandchild, marker.string()}, ChildOutput::Capture};
  spec.time_limit = std::chrono::seconds(60);  // far off; it makes the child lead its own group
  auto future = asio::co_spawn(io, run_until_cancelled(spec, marker), asio::use_future);
  io.run();
  future.get();
  pid_t grandchild = read_pid_when_written(marker);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ends_soon(grandchild));
  // Reaped: no child of ours is left waiting.
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::filesystem::remove(marker);
}

TEST(FindTool, LooksOnlyInTheInstallationsToolsFolder) {
  auto dir = std::filesystem::temp_directory_path() / ("tessaline-tools-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "tools" / "route");  // a folder is not a program
  std::ofstream(dir / "tools" / "netsh") << "#!/bin/sh\n";
  auto netsh = find_tool_in(dir, "netsh");
  ASSERT_TRUE(netsh.has_value());
  EXPECT_EQ(*netsh, dir / "tools" / "netsh");
  EXPECT_FALSE(find_tool_in(dir, "route").has_value());
  auto missing = find_tool_in(dir, "sh");  // present on PATH, not in tools/
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "sh not found in " + (dir / "tools").string());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessaline::platform
