#include "../pipe_server_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tessaline/platform/pipe.hpp"
#include "tessaline/platform/process.hpp"
#include "test_support.hpp"

namespace tessaline::platform::win {
namespace {

// Under Wine no process can make a pipe whose owner it could not set on Windows, so the rows
// that a real system gives other users are checked here from their facts.
TEST(PipeServerCheck, WhoMayServeThePipe) {
  struct Case {
    const char* who;
    PipeServerFacts facts;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"a pipe owned by LocalSystem", {.pid = 4, .owned_by_system = true}, true},
      {"a pipe owned by Administrators", {.pid = 5, .owned_by_administrators = true}, true},
      // A limited user's pipe whose server process id now belongs to a system process: the
      // owner decides, not what the id names today.
      {"a pipe owned by an ordinary user", {.pid = 4}, false},
      {"an ordinary user's process that we started", {.pid = 10, .started_by_us = true}, true},
      {"this process", {.pid = 11, .own_process = true}, true},
  };
  for (const auto& c : cases) {
    const auto refusal = pipe_server_refusal(c.facts);
    EXPECT_EQ(!refusal.has_value(), c.accepted) << c.who;
    if (refusal) {
      EXPECT_EQ(*refusal, "the pipe's owner is neither LocalSystem nor Administrators, and this program did not "
                          "start its server (process " + std::to_string(c.facts.pid) + ")")
          << c.who;
    }
  }
}

// A started service is trusted by the handle kept on it, until it has ended: then the handle is
// closed, so its id, free for another process, is trusted no more.
TEST(PipeServerCheck, AStartedServerIsTrustedUntilItHasEnded) {
  asio::io_context io;
  ProcessSpec spec;
  spec.program = testing::helper_program();
  spec.args = {"sleep"};
  auto child = start_process(io.get_executor(), spec);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  const auto pid = static_cast<DWORD>(child->pid());
  accept_as_pipe_server(*child);
  EXPECT_TRUE(is_started_server(pid));
  child->kill();
  auto ended = asio::co_spawn(io, child->wait(), asio::use_future);
  io.run();
  ASSERT_TRUE(ended.get().has_value());
  EXPECT_TRUE(is_started_server(pid));  // ended, but not yet let go
  forget_pipe_server(*child);
  EXPECT_FALSE(is_started_server(pid));
}

}  // namespace
}  // namespace tessaline::platform::win
