#include "../pipe_server_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace tessaline::platform::win
