// One desktop program per session: the named mutex and the owner's window, within one process
// and across two.
#include "tessaline/platform/single_instance.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "tessaline/platform/process.hpp"
#include "test_support.hpp"

namespace tessaline::platform {
namespace {

using testing::helper_program;

// The tag and the process id make each test's name unique, even when several test processes run at
// once.
std::string test_name(const char* tag) {
  return std::string("tessaline-instance-test-") + tag + "-" + std::to_string(::GetCurrentProcessId());
}

// owns and reached_another are both false for an error result, so a failed claim never passes as
// either outcome.
bool owns(const Result<InstanceClaim>& claim) {
  return claim && std::holds_alternative<std::unique_ptr<SingleInstance>>(*claim);
}
bool reached_another(const Result<InstanceClaim>& claim) {
  return claim && std::holds_alternative<AnotherInstanceRuns>(*claim);
}

// Runs the helper program with its output captured and blocks until it exits, by driving
// run_process to completion on its own I/O context.
Result<ProcessOutput> run_helper(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = helper_program();
  spec.args = std::move(args);
  spec.output = ChildOutput::Capture;
  return testing::run_coroutine(run_process(std::move(spec)));
}

TEST(WindowsSingleInstance, TheSecondClaimReachesTheFirstAndTheNameFreesWithIt) {
  const std::string name = test_name("local");
  auto first = claim_single_instance(name);
  ASSERT_TRUE(owns(first)) << (first ? "not the owner" : first.error().message);
  auto& owner = std::get<std::unique_ptr<SingleInstance>>(*first);

  // A request before the handler is set is not lost.
  EXPECT_TRUE(reached_another(claim_single_instance(name)));
  // A count of 1 right after the handler is set shows that the earlier request was held and
  // delivered once a handler existed.
  std::atomic<int> activations{0};
  owner->on_activation([&] { ++activations; });
  EXPECT_EQ(activations.load(), 1);

  EXPECT_TRUE(reached_another(claim_single_instance(name)));
  EXPECT_EQ(activations.load(), 2) << "confirmed only after the handler ran";

  // Assigning an error destroys the owning SingleInstance. That releases the name, so the next
  // claim becomes the owner.
  first = fail("released");
  EXPECT_TRUE(owns(claim_single_instance(name)));
}

TEST(WindowsSingleInstance, AStartInAnotherProcessAsksTheOwnerToComeForward) {
  const std::string name = test_name("theirs");
  auto first = claim_single_instance(name);
  ASSERT_TRUE(owns(first));
  std::atomic<int> activations{0};
  std::get<std::unique_ptr<SingleInstance>>(*first)->on_activation([&] { ++activations; });

  const auto ran = run_helper({"claim-instance", name});
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  // The helper prints text starting with "another" when its claim reached this process as the
  // owner.
  EXPECT_EQ(ran->out.substr(0, 7), "another") << ran->out << ran->err;
  EXPECT_EQ(activations.load(), 1);
}

// The owner is another process: we are the later start; once it has ended the name is ours.
TEST(WindowsSingleInstance, AnOwnerInAnotherProcessIsReachedAndItsEndFreesTheName) {
  const std::string name = test_name("ours");
  // The helper signals this named event once it holds the name. The name is widened char by char,
  // which works because test_name produces only ASCII.
  const std::string ready_name = "Local\\" + name + "-ready";
  HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, std::wstring(ready_name.begin(), ready_name.end()).c_str());
  ASSERT_NE(ready, nullptr);
  auto helper = std::async(std::launch::async, [&] { return run_helper({"hold-instance", name, ready_name}); });
  // Generous: only a failing run waits this long.
  ASSERT_EQ(::WaitForSingleObject(ready, 60'000), WAIT_OBJECT_0);
  ::CloseHandle(ready);

  // Our claim reaches the helper, which then prints "activated" and exits. After that, the name is
  // free for us to own.
  EXPECT_TRUE(reached_another(claim_single_instance(name)));
  const auto ran = helper.get();
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_EQ(ran->out.substr(0, 9), "activated") << ran->out << ran->err;
  EXPECT_TRUE(owns(claim_single_instance(name)));
}

TEST(WindowsSingleInstance, TheSessionNameCarriesTheProgramAndTheUser) {
  const std::string name = session_instance_name("tessaline-vpn");
  // The name is the program name, a dot, and then text starting with an SID prefix. Two calls in
  // one session give the same name.
  EXPECT_TRUE(name.starts_with("tessaline-vpn.S-1-5-")) << name;
  EXPECT_EQ(name, session_instance_name("tessaline-vpn"));
}

}  // namespace
}  // namespace tessaline::platform
