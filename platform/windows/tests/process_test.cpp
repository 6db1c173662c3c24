#include "tessaline/platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "../wide.hpp"
#include "test_support.hpp"

namespace tessaline::platform {
namespace {

using testing::helper_program;
using testing::run_coroutine;

Result<ProcessOutput> run_helper(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = helper_program();
  spec.args = std::move(args);
  spec.output = ChildOutput::Capture;
  return run_coroutine(run_process(std::move(spec)));
}

// Every argument comes back to the child exactly as given, whatever the quoting rule must do.
TEST(WindowsProcess, ArgumentsSurviveTheCommandLine) {
  const std::vector<std::string> cases = {
      "plain", "with space", "", "quote\"inside", "trailing\\", "two\\\\", "back\\\"slash", "tab\there",
      "\\\\server\\share\\dir\\", "ünïcødé", "a\\b c\\\\", "\"", " ",
  };
  std::vector<std::string> args{"echo-args"};
  args.insert(args.end(), cases.begin(), cases.end());
  const auto ran = run_helper(args);
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  std::string expected;
  for (const auto& arg : cases) expected += "[" + arg + "]\r\n";
  // The helper's C runtime writes text mode: line ends come as CR LF.
  std::string out = ran->out;
  if (out.find("\r\n") == std::string::npos) expected.erase(std::remove(expected.begin(), expected.end(), '\r'), expected.end());
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(ran->status.success());
}

TEST(WindowsProcess, ExitCodesAndTheirText) {
  struct Case {
    std::string code;
    std::uint32_t expected;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"0", 0, "exit code: 0"}, {"1", 1, "exit code: 1"}, {"0xC0000005", 0xC0000005u, "exit code: 0xc0000005"}};
  for (const auto& c : cases) {
    const auto ran = run_helper({"exit", c.code});
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_EQ(ran->status.code, c.expected) << c.code;
    EXPECT_EQ(exit_status_text(ran->status), c.text);
  }
}

TEST(WindowsProcess, StandardErrorIsCapturedApart) {
  const auto ran = run_helper({"stderr", "went wrong"});
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_EQ(ran->out, "");
  EXPECT_EQ(ran->err, "went wrong");
}

TEST(WindowsProcess, MissingProgramGivesTheSystemError) {
  ProcessSpec spec;
  spec.program = helper_program().parent_path() / "no-such-program.exe";
  spec.output = ChildOutput::Capture;
  const auto ran = run_coroutine(run_process(std::move(spec)));
  ASSERT_FALSE(ran.has_value());
  EXPECT_NE(ran.error().message.find("(os error 2)"), std::string::npos) << ran.error().message;
}

// The child sleeps for a minute: the limit must end it, whether its output is read or not (with
// nothing to read, only the wait for the process is left, which asio cannot cancel).
TEST(WindowsProcess, TimeLimitEndsTheChild) {
  for (const auto output : {ChildOutput::Capture, ChildOutput::Inherit}) {
    ProcessSpec spec;
    spec.program = helper_program();
    spec.args = {"sleep"};
    spec.output = output;
    spec.time_limit = std::chrono::milliseconds(300);
    const auto started = std::chrono::steady_clock::now();
    const auto ran = run_coroutine(run_process(std::move(spec)));
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().message, "timed out after 300 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20))
        << "the child was waited for instead of ended";
  }
}

// A run that cannot be seen to end (here its output is held open by a process outside its job)
// still returns at its limit, after a short while for the child to go.
TEST(WindowsProcess, TheTimeLimitHoldsWhenTheRunCannotBeSeenToEnd) {
  const auto held = std::filesystem::temp_directory_path() /
                    ("tessaline-held-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::remove(held);
  ProcessSpec spec;
  spec.program = helper_program();
  spec.args = {"hold-output", std::to_string(::GetCurrentProcessId()), held.string()};
  spec.output = ChildOutput::Capture;
  // Long enough for the child to start and give its copy away, even on a loaded machine.
  spec.time_limit = std::chrono::seconds(5);
  asio::io_context io;
  auto ran = asio::co_spawn(io, run_process(std::move(spec)), asio::use_future);
  // Bounds only a failing run: without the bound the call waits as long as the pipe is held.
  io.run_for(std::chrono::seconds(60));
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the call outlived its limit";
  ASSERT_TRUE(std::filesystem::exists(held)) << "the child did not hold its output within the limit";
  const auto result = ran.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "timed out after 5 s");
  std::filesystem::remove(held);
}

// Any user may create pipes by names they can guess before we do. Names of the form the captures
// once took (our process id and a counter) are all taken first: a captured run still works.
TEST(WindowsProcess, PipesCreatedFirstByOthersDoNotBreakACapturedRun) {
  std::vector<win::OwnedHandle> taken;
  for (int counter = 0; counter < 256; ++counter) {
    const std::wstring name =
        L"\\\\.\\pipe\\tessaline-child-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter);
    taken.emplace_back(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                          nullptr));
    ASSERT_TRUE(taken.back().valid()) << counter;
  }
  const auto ran = run_helper({"echo-args", "still runs"});
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_EQ(ran->out.substr(0, 12), "[still runs]") << ran->out;
}

std::optional<DWORD> read_pid(const std::filesystem::path& marker) {
  std::ifstream in(marker);
  DWORD pid = 0;
  if (in >> pid) return pid;
  return std::nullopt;
}

// Ends once the child has written its process id, and notes when.
asio::awaitable<void> wait_for_marker(std::filesystem::path marker, std::chrono::steady_clock::time_point& seen) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!read_pid(marker)) {
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
  seen = std::chrono::steady_clock::now();
}

bool process_is_gone(DWORD pid) {
  win::OwnedHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  return !process.valid() || ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

// The call is cancelled once the child runs: the child, sleeping for a minute, is ended before
// the call returns, whether its output is read or not, with or without a time limit; and so is
// a child that the child started (the marker then names that one).
TEST(WindowsProcess, ACancelledRunEndsItsChildAndWhatItStarted) {
  using namespace asio::experimental::awaitable_operators;
  struct Case {
    ChildOutput output;
    std::optional<std::chrono::milliseconds> limit;
    const char* mode;
  };
  const std::vector<Case> cases = {{ChildOutput::Capture, std::nullopt, "sleep-marked"},
                                   {ChildOutput::Inherit, std::nullopt, "sleep-marked"},
                                   {ChildOutput::Capture, std::chrono::minutes(2), "sleep-marked"},
                                   {ChildOutput::Inherit, std::chrono::minutes(2), "sleep-marked"},
                                   {ChildOutput::Capture, std::nullopt, "spawn-marked"},
                                   {ChildOutput::Inherit, std::nullopt, "spawn-marked"},
                                   {ChildOutput::Inherit, std::chrono::minutes(2), "spawn-marked"}};
  int round = 0;
  for (const auto& c : cases) {
    const auto marker = std::filesystem::temp_directory_path() /
                        ("tessaline-cancel-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++round));
    std::filesystem::remove(marker);
    ProcessSpec spec;
    spec.program = helper_program();
    spec.args = {c.mode, marker.string()};
    spec.output = c.output;
    spec.time_limit = c.limit;
    std::chrono::steady_clock::time_point cancelled;
    run_coroutine([&]() -> asio::awaitable<void> {
      (void)co_await (run_process(spec) || wait_for_marker(marker, cancelled));
    }());
    const auto took = std::chrono::steady_clock::now() - cancelled;
    const auto pid = read_pid(marker);
    ASSERT_TRUE(pid.has_value()) << round;
    // The child was ended when the call was cancelled, not waited for to the end of its sleep.
    EXPECT_LT(took, std::chrono::seconds(20)) << round;
    // Ended, though on a loaded machine Wine may take a moment past the call's own wait to show it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!process_is_gone(*pid) && std::chrono::steady_clock::now() < until) ::Sleep(100);
    EXPECT_TRUE(process_is_gone(*pid)) << round;
    std::filesystem::remove(marker);
  }
}

// A process ended in the middle of a tool run (the tunnel service stopped by force while netsh
// hangs) leaves no tool behind: the run's job ends with it.
TEST(WindowsProcess, AProcessEndedDuringARunLeavesNoTool) {
  const auto marker =
      std::filesystem::temp_directory_path() / ("tessaline-ended-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::remove(marker);
  asio::io_context io;
  ProcessSpec spec;
  spec.program = helper_program();
  spec.args = {"run-marked", marker.string()};
  auto runner = start_process(io.get_executor(), spec);
  ASSERT_TRUE(runner.has_value()) << runner.error().message;
  std::chrono::steady_clock::time_point seen;
  run_coroutine(wait_for_marker(marker, seen));
  const auto tool = read_pid(marker);
  ASSERT_TRUE(tool.has_value());
  runner->kill();
  auto ended = asio::co_spawn(io, runner->wait(), asio::use_future);
  io.run();
  (void)ended.get();
  // The tool sleeps for a minute; ended with the runner, it is gone well before.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!process_is_gone(*tool) && std::chrono::steady_clock::now() < until) ::Sleep(100);
  EXPECT_TRUE(process_is_gone(*tool)) << "the tool outlived the process that ran it";
  if (!process_is_gone(*tool)) {
    win::OwnedHandle left(::OpenProcess(PROCESS_TERMINATE, FALSE, *tool));
    if (left.valid()) ::TerminateProcess(left.get(), 1);
  }
  std::filesystem::remove(marker);
}

TEST(WindowsProcess, KilledChildEnds) {
  asio::io_context io;
  ProcessSpec spec;
  spec.program = helper_program();
  spec.args = {"sleep"};
  auto child = start_process(io.get_executor(), spec);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  EXPECT_GT(child->pid(), 0);
  child->kill();
  auto future = asio::co_spawn(io, child->wait(), asio::use_future);
  io.run();
  const auto status = future.get();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(status->code, 1u);
}

// The tools come from the system folder. Wine carries netsh (a stub that prints nothing) but no
// route.exe, so the missing tool is checked by its error text.
TEST(WindowsProcess, SystemToolsComeFromTheSystemFolder) {
  const auto netsh = find_tool("netsh");
  ASSERT_TRUE(netsh.has_value()) << netsh.error().message;
  EXPECT_EQ(netsh->filename(), "netsh.exe");
  EXPECT_EQ(netsh->parent_path().filename().string().size(), std::string("system32").size());
  const auto powershell = find_tool("powershell");
  ASSERT_TRUE(powershell.has_value()) << powershell.error().message;
  EXPECT_EQ(powershell->parent_path().filename(), "v1.0");
  const auto missing = find_tool("no-such-tool");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("no-such-tool not found in"), std::string::npos);
}

}  // namespace
}  // namespace tessaline::platform
