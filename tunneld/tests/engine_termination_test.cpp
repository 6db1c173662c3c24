// Outside work that never ends must not wedge the engine, and the end of the process must leave
// no tunnel behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_log_capture.hpp"
#include "engine_test_support.hpp"

namespace tessaline::tunneld::engine_testing {
namespace {

using protocol::TunnelState;

bool has_call(const RecordingOps& ops, const std::string& call) {
  const auto calls = ops.calls();
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

enum class Ending { Disconnect, Shutdown, OtherConnect };

struct HungCase {
  const char* what;
  bool install_hangs;  // else the handshake read hangs
  Ending ending;
};

class HungTool : public ::testing::TestWithParam<HungCase> {};

// The hung call stands for a tool that never returns; a disconnect, shutdown or another connect
// cancels it (the real runner ends the tool's process) and goes on at once.
TEST_P(HungTool, IsCancelledByTheNextRequest) {
  auto ops = std::make_shared<RecordingOps>();
  if (GetParam().install_hangs) {
    ops->install_delay = 1h;
  } else {
    ops->dump_delay = 1h;
  }
  EngineHarness h(fast_timings(), ops);
  h.connect("a");
  ASSERT_TRUE(h.eventually([&] {
    return has_call(*ops, GetParam().install_hangs ? "install a standard" : "dump a standard");
  }));
  switch (GetParam().ending) {
    case Ending::Disconnect:
      h.disconnect();
      EXPECT_TRUE(h.settles_in(TunnelState::Disconnected));
      break;
    case Ending::Shutdown:
      h.request(protocol::request::Shutdown{});  // awaited: it must come back
      EXPECT_EQ(h.status().state, TunnelState::Disconnected);
      break;
    case Ending::OtherConnect:
      ops->install_delay = 0ms;
      ops->dump_delay = 0ms;
      h.connect("b");
      EXPECT_TRUE(h.eventually([&] { return has_call(*ops, "installed b"); }));
      break;
  }
  EXPECT_TRUE(h.eventually([&] { return has_call(*ops, "uninstall a standard"); }));
  EXPECT_FALSE(has_call(*ops, "installed a") && GetParam().install_hangs);
}

INSTANTIATE_TEST_SUITE_P(Cases, HungTool,
                         ::testing::Values(HungCase{"install, disconnect", true, Ending::Disconnect},
                                           HungCase{"install, shutdown", true, Ending::Shutdown},
                                           HungCase{"install, other connect", true, Ending::OtherConnect},
                                           HungCase{"handshake read, disconnect", false, Ending::Disconnect},
                                           HungCase{"handshake read, shutdown", false, Ending::Shutdown}));

TEST(EngineTermination, TakesTheTunnelDownRefusesLaterConnectsAndEndsTheBroadcastWithTheFinalState) {
  auto ops = std::make_shared<RecordingOps>();
  ops->dump = [](const std::string&) { return std::optional<wg::PeerStats>(handshake_at(1000)); };
  EngineHarness h(fast_timings(), ops);
  h.connect("a");
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  // the publisher sends the newest state only: on a loaded machine it may not have sent
  // "connected" yet, and the check below counts from it
  ASSERT_TRUE(h.eventually([&] {
    const auto sent = h.states();
    return std::find(sent.begin(), sent.end(), "connected:a") != sent.end();
  }));
  EXPECT_TRUE(h.terminate(10s));
  EXPECT_TRUE(has_call(*ops, "uninstall a standard"));
  EXPECT_TRUE(h.eventually([&] { return h.events_closed(); }));
  // The final state comes once, whether the publisher or the end sent it.
  const auto states = h.states();
  const auto connected = std::find(states.rbegin(), states.rend(), "connected:a");
  ASSERT_NE(connected, states.rend());
  EXPECT_THAT(std::vector<std::string>(states.rbegin(), connected), ::testing::ElementsAre("disconnected:-"));

  const auto answer = h.connect("b");
  ASSERT_TRUE(std::holds_alternative<protocol::response::Error>(answer));
  EXPECT_EQ(std::get<protocol::response::Error>(answer).message, "the tunnel service is shutting down");
  EXPECT_FALSE(has_call(*ops, "install b standard"));
  EXPECT_EQ(h.status().state, TunnelState::Disconnected);
}

TEST(EngineTermination, ATeardownThatHangsIsGivenUpAfterTheLimit) {
  auto ops = std::make_shared<RecordingOps>();
  ops->dump = [](const std::string&) { return std::optional<wg::PeerStats>(handshake_at(1000)); };
  EngineHarness h(fast_timings(), ops);
  h.connect("a");
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  ops->uninstall_delay = 1h;
  EXPECT_FALSE(h.terminate(100ms));
  EXPECT_TRUE(h.eventually([&] { return h.events_closed(); }));
}

// The final state is the one published before a session began when the teardown hangs: that
// session gets it at the end, and one that had it already does not get it again.
TEST(EngineTermination, AfterAHungTeardownEverySessionHasTheFinalStateOnce) {
  auto ops = std::make_shared<RecordingOps>();
  ops->dump = [](const std::string&) { return std::optional<wg::PeerStats>(handshake_at(system_unix_now())); };
  EngineHarness h(fast_timings(), ops);
  h.connect("a");
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  ops->uninstall_delay = 1h;
  // A teardown held by its uninstall: the watchdog has stopped, nothing writes the status again.
  h.disconnect();
  ASSERT_TRUE(h.eventually([&] { return has_call(*ops, "uninstall a standard"); }));
  ASSERT_TRUE(h.eventually([&] { return h.last_state() == "disconnecting:a"; }));
  const auto before = h.states().size();
  const auto late = h.add_subscriber();
  EXPECT_FALSE(h.terminate(100ms));
  ASSERT_TRUE(h.eventually([&] { return h.events_closed(0) && h.events_closed(late); }));
  EXPECT_EQ(h.states().size(), before) << "the final state again: " << h.last_state();
  EXPECT_THAT(h.states(late), ::testing::ElementsAre("disconnecting:a"));
}

// The process ends (the engine's executor goes away) while a shutdown waits, within its limit, for
// the rule's release that a hung tool holds, and a client waits for the shutdown: it ends cleanly.
TEST(EngineTermination, AnEngineEndedWhileAShutdownWaitsForTheRulesReleaseEndsCleanly) {
  auto ops = std::make_shared<RecordingOps>();
  ops->dump = [](const std::string&) { return std::optional<wg::PeerStats>(handshake_at(system_unix_now())); };
  {
    EngineHarness h(fast_timings(), ops);
    ASSERT_EQ(h.request(protocol::request::SetKillSwitch{true}), protocol::Response{protocol::response::Ok{}});
    h.connect("a");
    ASSERT_TRUE(h.settles_in(TunnelState::Connected));
    ASSERT_TRUE(h.eventually([&] { return ops->calls_starting("killswitch").back() == "killswitch-"; }));
    const auto removals = ops->calls_starting("killswitch-").size();
    ops->kill_switch_remove_delay = 1h;
    ASSERT_EQ(h.request_within(protocol::request::Shutdown{}, 0ms), std::nullopt);
    ASSERT_TRUE(h.eventually([&] { return ops->calls_starting("killswitch-").size() > removals; }))
        << ::testing::PrintToString(ops->calls());
  }  // the engine goes away here, the release still pending
}

// The end reports a rule it could not remove, after trying again within its limit.
TEST(EngineEnd, ARuleThatCouldNotBeRemovedIsAnError) {
  const struct {
    int failed_removals;
    bool left;
  } cases[] = {{0, false}, {1000, true}};
  for (const auto& c : cases) {
    LogCapture log;
    auto ops = std::make_shared<RecordingOps>();
    EngineHarness h(fast_timings(), ops);
    ASSERT_EQ(h.request(protocol::request::SetKillSwitch{true}), (protocol::Response{protocol::response::Ok{}}));
    if (c.failed_removals > 0) ops->kill_switch_remove_error = "netsh delete rule failed: timed out after 10 s";
    EXPECT_TRUE(h.terminate(500ms));
    EXPECT_EQ(h.engine().kill_switch_left(), c.left);
    EXPECT_EQ(log.containing("may be left").size(), c.left ? 1u : 0u);
    if (c.left) {
      EXPECT_THAT(log.containing("may be left")[0],
                  ::testing::StartsWith("ERROR tessaline_tunneld::engine: kill-switch rule may be left in place"));
      EXPECT_GT(ops->calls_starting("killswitch-").size(), 2u) << "the removal was not tried again";
    }
  }
}

}  // namespace
}  // namespace tessaline::tunneld::engine_testing
