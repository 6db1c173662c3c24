// Event sequences of the engine's requests, with a recording double for the outside work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "engine_log_capture.hpp"
#include "engine_test_support.hpp"

namespace tessaline::tunneld::engine_testing {
namespace {

using protocol::Flavor;
using protocol::TunnelState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const protocol::Response kOk = protocol::response::Ok{};

std::shared_ptr<RecordingOps> ops_with_handshake() {
  auto ops = std::make_shared<RecordingOps>();
  ops->dump = [](const std::string&) { return std::optional(handshake_at(system_unix_now())); };
  return ops;
}

TEST(EngineRequests, HelloAndStatusAnswerAtOnce) {
  EngineHarness h;
  EXPECT_EQ(h.request(protocol::request::Hello{}), protocol::Response(protocol::response::Hello{"0.2.45"}));
  EXPECT_EQ(h.request(protocol::request::Status{}), protocol::Response(protocol::response::Status{{}}));
}

TEST(EngineRequests, DisconnectWithNothingActiveWritesDisconnectingThenDisconnected) {
  EngineHarness h;
  ASSERT_EQ(h.disconnect(), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Disconnected));
  // Two quick writes may reach a client as one event; the last one is the teardown's.
  ASSERT_TRUE(h.eventually([&] { return h.last_state() == "disconnected:-"; }))
      << ::testing::PrintToString(h.states());
  const auto events = h.events();
  EXPECT_EQ(std::get<protocol::event::StateChanged>(events.back()).snapshot, protocol::StatusSnapshot{});
  if (events.size() == 2) {
    const auto& first = std::get<protocol::event::StateChanged>(events.front()).snapshot;
    EXPECT_EQ(first.state, TunnelState::Disconnecting);
    EXPECT_EQ(first.active, std::nullopt);
    EXPECT_TRUE(first.since_unix.has_value());
  }
  EXPECT_LE(events.size(), 2u);
  EXPECT_THAT(h.ops->calls_starting("uninstall "), IsEmpty());
}

TEST(EngineRequests, ConnectToAnotherTunnelRemovesTheFirstBeforeConnecting) {
  EngineHarness h(fast_timings(), ops_with_handshake());
  ASSERT_EQ(h.connect("Alpha"), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  h.annotate_calls_with_status();
  ASSERT_EQ(h.connect("Beta"), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));

  const auto calls = h.ops->calls();
  const auto uninstalled = std::find(calls.begin(), calls.end(), "uninstalled alpha @connected:alpha");
  ASSERT_NE(uninstalled, calls.end()) << ::testing::PrintToString(calls);
  EXPECT_EQ(h.status().active, "beta");
  EXPECT_THAT(h.ops->calls_starting("install "), ElementsAre("install alpha standard", "install beta standard"));
}

TEST(EngineRequests, SameNameReconnectInstallsOverAndKeepsTheRouteRecords) {
  auto ops = ops_with_handshake();
  ops->resolves = {{"198.51.100.1", "198.51.100.1"}, {"198.51.100.2", "198.51.100.2"}, {"panel.test", "192.0.2.50"}};
  EngineHarness h(fast_timings(), ops);
  ASSERT_EQ(h.connect("de-1", Flavor::Amnezia, "Endpoint = 198.51.100.1:443\n", "panel.test"), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  // Same name, new endpoint: nothing is uninstalled; the old endpoint route is not forgotten, and
  // the panel route it still uses is kept as it is.
  ASSERT_EQ(h.connect("DE 1", Flavor::Amnezia, "Endpoint = 198.51.100.2:443\n", "panel.test"), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  EXPECT_THAT(h.ops->calls_starting("uninstall "), IsEmpty());
  EXPECT_THAT(h.ops->calls_starting("route"),
              ElementsAre("route+ 198.51.100.1", "route+ 192.0.2.50", "route+ 198.51.100.2", "route- 198.51.100.1"));

  ASSERT_EQ(h.disconnect(), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Disconnected));
  EXPECT_THAT(h.ops->calls_starting("route-"),
              ElementsAre("route- 198.51.100.1", "route- 198.51.100.2", "route- 192.0.2.50"));
  EXPECT_THAT(h.ops->calls_starting("uninstall "), ElementsAre("uninstall de-1 amnezia"));
}

TEST(EngineRequests, SameNameWithTheOtherFlavourRemovesTheOldTunnel) {
  EngineHarness h(fast_timings(), ops_with_handshake());
  ASSERT_EQ(h.connect("x", Flavor::Standard), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  ASSERT_EQ(h.connect("x", Flavor::Amnezia), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  EXPECT_THAT(h.ops->calls_starting("uninstall "), ElementsAre("uninstall x standard"));
  EXPECT_THAT(h.ops->calls_starting("install "), ElementsAre("install x standard", "install x amnezia"));
}

TEST(EngineRequests, StandardTunnelsGetNoHostRoutes) {
  auto ops = ops_with_handshake();
  ops->resolves = {{"panel.test", "192.0.2.50"}};
  EngineHarness h(fast_timings(), ops);
  ASSERT_EQ(h.connect("w", Flavor::Standard, "Endpoint = 192.0.2.1:1\n", "panel.test"), kOk);
  EXPECT_THAT(h.ops->calls_starting("resolve"), IsEmpty());
  EXPECT_THAT(h.ops->calls_starting("route"), IsEmpty());
}

TEST(EngineRequests, AmneziaRoutesFollowTheLookups) {
  const struct {
    const char* conf;
    std::optional<std::string> panel;
    std::vector<std::string> routes;
  } cases[] = {
      {"Endpoint = 192.0.2.7:443\n", "panel.test", {"route+ 192.0.2.7", "route+ 192.0.2.50"}},
      {"[Peer]\n", "panel.test", {"route+ 192.0.2.50"}},                     // no endpoint line
      {"Endpoint = 192.0.2.50:443\n", "panel.test", {"route+ 192.0.2.50"}},  // panel = endpoint: one route
      {"Endpoint = unknown.test:443\n", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto ops = std::make_shared<RecordingOps>();
    ops->resolves = {{"192.0.2.7", "192.0.2.7"}, {"192.0.2.50", "192.0.2.50"}, {"panel.test", "192.0.2.50"}};
    EngineHarness h(fast_timings(), ops);
    ASSERT_EQ(h.connect("a", Flavor::Amnezia, c.conf, c.panel), kOk);
    EXPECT_EQ(h.ops->calls_starting("route+"), c.routes) << c.conf;
  }
}

TEST(EngineRequests, ShutdownWhileConnectedTakesEverythingDownBeforeAnswering) {
  EngineHarness h(fast_timings(), ops_with_handshake());
  ASSERT_EQ(h.request(protocol::request::SetKillSwitch{false}), kOk);
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  ASSERT_TRUE(h.eventually([&] { return !h.ops->calls_starting("dns a").empty(); }));  // the connect's last step
  const auto before = h.ops->calls().size();
  ASSERT_EQ(h.request(protocol::request::Shutdown{}), kOk);
  EXPECT_EQ(h.status(), protocol::StatusSnapshot{});
  auto calls = h.ops->calls();
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
  std::erase_if(calls, [](const std::string& c) { return c.starts_with("dump") || c == "killswitch-"; });
  EXPECT_THAT(calls, ElementsAre("uninstall a standard", "uninstalled a"));
  EXPECT_TRUE(h.eventually([&] { return h.ops->calls().back() == "killswitch-"; }));
  // A later connect works as from the start.
  ASSERT_EQ(h.connect("b"), kOk);
  EXPECT_TRUE(h.settles_in(TunnelState::Connected));
}

TEST(EngineRequests, StatusIsAnsweredWhileAConnectWaitsOnASlowUninstall) {
  auto ops = ops_with_handshake();
  EngineHarness h(fast_timings(), ops);
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  ops->uninstall_delay = 2000ms;
  auto pending = std::async(std::launch::async, [&] { return h.connect("b"); });
  ASSERT_TRUE(h.eventually([&] { return !h.ops->calls_starting("uninstall a").empty(); }));
  const auto started = std::chrono::steady_clock::now();
  const auto answer = h.request(protocol::request::Status{});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);  // not after the uninstall
  EXPECT_TRUE(h.ops->calls_starting("uninstalled a").empty());
  EXPECT_EQ(std::get<protocol::response::Status>(answer).snapshot.active, "a");
  EXPECT_EQ(pending.get(), kOk);
  EXPECT_TRUE(h.settles_in(TunnelState::Connected));
  EXPECT_EQ(h.status().active, "b");
}

// A connect whose steps hang (an outside tool waiting out its limit) is answered within the
// answer limit; its steps go on in their turn, and a request after the answer still comes after
// them.
TEST(EngineRequests, AConnectWhoseStepsHangIsAnsweredInTimeAndGoesOnInItsTurn) {
  struct Case {
    const char* then;
    bool disconnect_after_the_answer;
    const char* ends;
  };
  for (const Case c : {Case{"nothing", false, "connected:b"}, Case{"a disconnect", true, "disconnected:-"}}) {
    auto ops = ops_with_handshake();
    auto timings = fast_timings();
    timings.connect_answer_limit = 300ms;
    EngineHarness h(timings, ops);
    ASSERT_EQ(h.connect("a"), kOk);
    ASSERT_TRUE(h.settles_in(TunnelState::Connected));
    ops->uninstall_delay = 3000ms;
    const auto answer = h.request_within(
        protocol::request::Connect{protocol::TunnelConfig{protocol::Flavor::Standard, "b", "[Interface]\n", {}}},
        2000ms);
    ASSERT_TRUE(answer.has_value()) << "then " << c.then << ": the answer waited for the hung uninstall";
    EXPECT_EQ(*answer, kOk);
    EXPECT_TRUE(h.ops->calls_starting("uninstalled a").empty()) << "the uninstall was not under way";
    if (c.disconnect_after_the_answer) {
      EXPECT_EQ(h.disconnect(), kOk);
    }
    EXPECT_TRUE(h.eventually([&] { return h.last_state() == c.ends; })) << c.then << ": " << h.last_state();
    const auto calls = h.ops->calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& call) { return call.starts_with("install b"); }),
              c.disconnect_after_the_answer ? 0 : 1)
        << c.then;
  }
}

TEST(EngineRequests, DisconnectFollowedAtOnceByConnectEndsConnected) {
  auto ops = ops_with_handshake();
  EngineHarness h(fast_timings(), ops);
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  ops->uninstall_delay = 200ms;
  h.annotate_calls_with_status();
  ASSERT_EQ(h.disconnect(), kOk);
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.status().state, TunnelState::Connected);
  ASSERT_TRUE(h.eventually([&] { return h.last_state() == "connected:a"; })) << ::testing::PrintToString(h.states());
  // The teardown's "disconnected" never lands over the newer connect. The publisher sends the
  // newest state only, so "disconnecting" may never be sent as an event; every event carries the
  // state when it was sent, and nothing before the disconnect was "disconnected".
  const auto states = h.states();
  EXPECT_EQ(std::find(states.begin(), states.end(), "disconnected:-"), states.end()) << ::testing::PrintToString(states);
  EXPECT_EQ(states.back(), "connected:a");
  // The teardown either began in its turn before the connect came, its uninstall before the new
  // install, or was overtaken before its turn and left the tunnel to the connect, which installs
  // over it; never an uninstall after the new install.
  const auto calls = h.ops->calls();
  std::vector<std::string> life;
  for (const auto& c : calls) {
    if (c.starts_with("install ") || c.starts_with("uninstall ")) life.push_back(c.substr(0, c.find(" @")));
  }
  EXPECT_THAT(life, ::testing::AnyOf(ElementsAre("install a standard", "uninstall a standard", "install a standard"),
                                     ElementsAre("install a standard", "install a standard")));
  // What a status request answered meanwhile: the teardown's uninstall ran under "disconnecting".
  for (const auto& c : calls) {
    if (c.starts_with("uninstall ")) EXPECT_EQ(c, "uninstall a standard @disconnecting:a");
  }
}

TEST(EngineRequests, ADisconnectDuringTheInstallCancelsItAndTheSupervisorReportsNothing) {
  auto ops = ops_with_handshake();
  ops->install_delay = 10s;  // still running at the disconnect on a slow machine; the disconnect cancels it
  EngineHarness h(fast_timings(), ops);
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.eventually([&] { return !h.ops->calls_starting("install a").empty(); }));
  // Quick writes may merge into one event: the disconnect waits until "connecting" went out.
  ASSERT_TRUE(h.eventually([&] { return !h.states().empty(); }));
  ASSERT_TRUE(h.ops->calls_starting("installed a").empty()) << "the install ended before the disconnect";
  ASSERT_EQ(h.disconnect(), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Disconnected));
  ASSERT_TRUE(h.eventually([&] { return h.last_state() == "disconnected:-"; }));
  std::this_thread::sleep_for(100ms);  // room for a late report of the supervisor
  // "disconnecting" and "disconnected" may merge into one event; nothing else may come between.
  auto states = h.states();
  std::erase(states, "disconnecting:a");
  EXPECT_THAT(states, ElementsAre("connecting:a", "disconnected:-")) << ::testing::PrintToString(h.states());
  // The install was cancelled (the real runner ends the tool), and the teardown removed the rest.
  const auto calls = h.ops->calls();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "installed a"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "uninstall a standard"), calls.end());
}

TEST(EngineRequests, ConnectsOfTwoClientsAtOnceLeaveOneSupervisedTunnel) {
  auto ops = ops_with_handshake();
  ops->install_delay = 30ms;
  EngineHarness h(fast_timings(), ops);
  auto first = std::async(std::launch::async, [&] { return h.connect("a"); });
  auto second = std::async(std::launch::async, [&] { return h.connect("b"); });
  EXPECT_EQ(first.get(), kOk);
  EXPECT_EQ(second.get(), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  const std::string active = h.status().active.value();
  const std::string other = active == "a" ? "b" : "a";
  ASSERT_TRUE(h.eventually([&] { return !h.ops->calls_starting("dns " + active).empty(); }));
  std::this_thread::sleep_for(100ms);
  // Only the tunnel that won is read from now on; the other is not installed, or was removed.
  const auto before = h.ops->calls().size();
  std::this_thread::sleep_for(100ms);
  auto calls = h.ops->calls();
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
  std::erase(calls, "killswitch-");  // the status publisher's reconcile, not the tunnel's
  EXPECT_THAT(calls, ::testing::Each(::testing::StartsWith("dump " + active))) << ::testing::PrintToString(calls);
  const auto all = h.ops->calls();
  const auto last_of = [&](const std::string& prefix) {
    std::ptrdiff_t last = -1;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].starts_with(prefix)) last = static_cast<std::ptrdiff_t>(i);
    }
    return last;
  };
  if (last_of("installed " + other) >= 0) {
    EXPECT_GT(last_of("uninstall " + other), last_of("installed " + other));
  }
}

// A tunnel the tool failed to remove still runs: it stays the active tunnel, reported as
// "failed", and the next disconnect or shutdown tries again.
TEST(EngineRequests, AFailedUninstallKeepsTheTunnelAsFailedAndIsTriedAgain) {
  LogCapture log;
  auto ops = ops_with_handshake();
  EngineHarness h(fast_timings(), ops);
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  ops->uninstall_error = "wireguard.exe /uninstalltunnelservice failed: exit exit code: 1";

  ASSERT_EQ(h.connect("b"), kOk);  // "a" cannot be removed: "b" is not installed beside it
  EXPECT_EQ(h.status().state, TunnelState::Failed);
  EXPECT_EQ(h.status().active, "a");
  EXPECT_TRUE(h.ops->calls_starting("install b").empty());

  ASSERT_EQ(h.disconnect(), kOk);
  ASSERT_TRUE(h.eventually([&] { return h.ops->calls_starting("uninstall a").size() == 2; }));
  ASSERT_TRUE(h.settles_in(TunnelState::Failed));
  EXPECT_EQ(h.status().active, "a");

  ops->uninstall_error.reset();
  ASSERT_EQ(h.disconnect(), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Disconnected));
  EXPECT_EQ(h.ops->calls_starting("uninstall a").size(), 3u);

  ASSERT_EQ(h.connect("c"), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  ops->uninstall_error = "wireguard.exe /uninstalltunnelservice failed: exit exit code: 1";
  ASSERT_EQ(h.request(protocol::request::Shutdown{}), kOk);
  EXPECT_EQ(h.status().state, TunnelState::Failed);
  EXPECT_EQ(h.status().active, "c");
  ops->uninstall_error.reset();
  ASSERT_EQ(h.request(protocol::request::Shutdown{}), kOk);
  EXPECT_EQ(h.status().state, TunnelState::Disconnected);

  const std::string error = "error=\"wireguard.exe /uninstalltunnelservice failed: exit exit code: 1\"";
  EXPECT_THAT(
      log.containing("uninstall"),
      ElementsAre(" WARN tessaline_tunneld::engine: uninstall of the previous tunnel failed name=\"a\" " + error,
                  " WARN tessaline_tunneld::engine: uninstall failed name=\"a\" " + error,
                  " WARN tessaline_tunneld::engine: uninstall on shutdown failed name=\"c\" " + error));
}

TEST(EngineRequests, SetKillSwitchReportsTheReconcileError) {
  auto ops = std::make_shared<RecordingOps>();
  ops->kill_switch_error = "netsh add rule failed: exit exit code: 1";
  EngineHarness h(fast_timings(), ops);
  EXPECT_EQ(h.request(protocol::request::SetKillSwitch{true}),
            protocol::Response(protocol::response::Error{"netsh add rule failed: exit exit code: 1"}));
  EXPECT_EQ(h.request(protocol::request::SetKillSwitch{false}), kOk);
}

}  // namespace
}  // namespace tessaline::tunneld::engine_testing
