#include "../pipe_server_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace tessaline::platform::win
