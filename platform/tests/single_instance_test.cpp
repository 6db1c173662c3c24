/*
 * Checks claim_single_instance within one process. The first claim of a name yields the owning
 * SingleInstance. Later claims yield AnotherInstanceRuns and count as activations of the owner,
 * and destroying the owner frees the name for a new claim. A second test pins down the parts of
 * session_instance_name.
 */
#include "tessaline/platform/single_instance.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tessaline::platform {
namespace {

using namespace std::chrono_literals;

// The process id keeps separate runs of the test binary from claiming one shared name.
std::string test_name() { return "tessaline-instance-test-" + std::to_string(::getpid()); }

TEST(SingleInstance, TheSecondClaimReachesTheFirstAndTheNameFreesWithIt) {
  auto first = claim_single_instance(test_name());
  ASSERT_TRUE(first) << first.error().message;
  auto* owner = std::get_if<std::unique_ptr<SingleInstance>>(&*first);
  ASSERT_TRUE(owner);

  // A request before the handler is set is not lost.
  auto early = claim_single_instance(test_name());
  ASSERT_TRUE(early);
  EXPECT_TRUE(std::holds_alternative<AnotherInstanceRuns>(*early));
  std::atomic<int> activations{0};
  (*owner)->on_activation([&] { ++activations; });
  // The early claim was held until a handler existed and is delivered as soon as one is set, so
  // the count is already 1 here.
  EXPECT_EQ(activations.load(), 1);

  auto second = claim_single_instance(test_name());
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<AnotherInstanceRuns>(*second));
  EXPECT_EQ(activations.load(), 2) << "confirmed only after the handler ran";

  // Replacing the expected with an error destroys the owning SingleInstance, which has to release
  // the name for the third claim to own it.
  first = fail("released");
  auto third = claim_single_instance(test_name());
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*third));
}

TEST(SingleInstance, NamesCarryTheUserAndTheDisplay) {
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("DISPLAY", ":42", 1);
  // With DISPLAY set to ":42" and uid 1000, the expected name is "tessaline-vpn.1000.:42": base,
  // user id and display joined by dots.
  EXPECT_EQ(session_instance_name("tessaline-vpn"), "tessaline-vpn." + std::to_string(::getuid()) + ".:42");
  ::unsetenv("DISPLAY");
  // With neither display variable set there is no session to name, so the result is empty.
  EXPECT_EQ(session_instance_name("tessaline-vpn"), "");
  // DISPLAY is put back so later tests in the process see the value they started with.
  if (old) ::setenv("DISPLAY", saved.c_str(), 1); else ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace tessaline::platform
