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

// Under Wine every process of the tests is an elevated administrator, so the rows that a real
// system gives other users are checked here from their facts.
TEST(PipeServerCheck, WhoMayServeThePipe) {
  struct Case {
    const char* who;
    PipeServerFacts facts;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"LocalSystem", {.pid = 4, .local_system = true}, true},
      {"an elevated administrator", {.pid = 5, .elevated = true, .administrator = true}, true},
      {"an administrator's limited token", {.pid = 6, .administrator = false}, false},
      {"an elevated token outside Administrators", {.pid = 7, .elevated = true}, false},
      {"Administrators without elevation", {.pid = 8, .administrator = true}, false},
      {"an ordinary user", {.pid = 9}, false},
      {"an ordinary user's process that we started", {.pid = 10, .started_by_us = true}, true},
      {"this process", {.pid = 11, .own_process = true}, true},
  };
  for (const auto& c : cases) {
    const auto refusal = pipe_server_refusal(c.facts);
    EXPECT_EQ(!refusal.has_value(), c.accepted) << c.who;
    if (refusal) {
      EXPECT_EQ(*refusal, "the pipe's server (process " + std::to_string(c.facts.pid) +
                              ") runs neither as LocalSystem nor as an elevated administrator, and this program "
                              "did not start it")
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
