// The connect supervisor, the handshake watchdog and the traffic sampler, with short timings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_log_capture.hpp"
#include "engine_test_support.hpp"

namespace tessaline::tunneld::engine_testing {
namespace {

using protocol::TunnelState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const protocol::Response kOk = protocol::response::Ok{};

// A Unix clock the test moves by hand.
struct FakeClock {
  std::atomic<std::int64_t> now{1'800'000'000};
  Timings timings(Timings t = fast_timings()) {
    t.unix_now = [this] { return now.load(); };
    return t;
  }
};

TEST(Supervisor, AHandshakeAtTheFirstPollConnectsWithoutWaitingAPollInterval) {
  auto ops = std::make_shared<RecordingOps>();
  ops->dump = [](const std::string&) { return std::optional(handshake_at(1'700'000'123)); };
  // A long poll interval, so that even a slow machine tells "at once" from "after one interval".
  Timings real = fast_timings();
  real.handshake_poll = std::chrono::milliseconds(5000);
  real.handshake_deadline = std::chrono::milliseconds(15000);
  EngineHarness h(real, ops);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.eventually([&] { return h.status().state == TunnelState::Connected; }, 2500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_EQ(h.status().last_handshake_unix, 1'700'000'123);
  EXPECT_EQ(h.status().active, "a");
  EXPECT_TRUE(h.eventually([&] { return !h.ops->calls_starting("dns a").empty(); }));
}

TEST(Supervisor, NoHandshakeByTheDeadlineFailsAndKeepsTheTunnelRecord) {
  LogCapture log;
  auto ops = std::make_shared<RecordingOps>();
  ops->dump = [](const std::string&) { return std::optional(handshake_at(0)); };
  FakeClock clock;
  EngineHarness h(clock.timings(), ops);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Failed));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(h.status(), (protocol::StatusSnapshot{TunnelState::Failed, "a", clock.now.load(), std::nullopt}));
  EXPECT_THAT(log.containing("no handshake"),
              ElementsAre(" WARN tessaline_tunneld::engine: no handshake within deadline; marking Failed name=\"a\""));
  EXPECT_THAT(h.ops->calls_starting("dns"), IsEmpty());
  // The failed tunnel is still recorded, so a disconnect removes it.
  ASSERT_EQ(h.disconnect(), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Disconnected));
  EXPECT_THAT(h.ops->calls_starting("uninstall "), ElementsAre("uninstall a standard"));
}

// A tunnel service that ends right after its install never shakes hands: the wait notices it at
// the next poll instead of at the deadline. The service manager is asked only after a read that
// found no handshake.
TEST(Supervisor, TheHandshakeWaitFailsAtOnceWhenTheTunnelServiceHasEnded) {
  const struct {
    const char* what;
    std::optional<std::int64_t> read;  // none: the read fails
    bool service_down;
    TunnelState then;
  } cases[] = {
      {"read fails, service gone", std::nullopt, true, TunnelState::Failed},
      {"reads 0, service gone", 0, true, TunnelState::Failed},
      {"reads 0, service runs", 0, false, TunnelState::Connecting},
      {"handshake read", 1, false, TunnelState::Connected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    FakeClock clock;
    auto ops = std::make_shared<RecordingOps>();
    // A handshake is read as fresh, so the watch that follows sees no stale one.
    ops->dump = [&clock, read = c.read](const std::string&) {
      if (!read) return std::optional<wg::PeerStats>{};
      return std::optional(handshake_at(*read > 0 ? clock.now.load() : 0));
    };
    ops->service_down = [down = c.service_down](const std::string&) { return down; };
    Timings t = clock.timings();
    t.handshake_deadline = 60s;  // far beyond the test: only the service's end can fail it
    EngineHarness h(t, ops);
    ASSERT_EQ(h.connect("a"), kOk);
    if (c.then == TunnelState::Connecting) {
      ASSERT_TRUE(h.eventually([&] { return h.ops->calls_starting("service? a").size() >= 3; }));
    } else {
      ASSERT_TRUE(h.settles_in(c.then));
    }
    EXPECT_EQ(h.status().state, c.then);
    EXPECT_EQ(h.status().active, "a");
    if (c.then == TunnelState::Failed) {
      EXPECT_THAT(log.containing("not running"),
                  ElementsAre(" WARN tessaline_tunneld::engine: tunnel service not running; marking Failed name=\"a\""));
      EXPECT_THAT(h.ops->calls_starting("dump a"), SizeIs(1));
      // A rule of an earlier connect of that name goes as well.
      EXPECT_TRUE(h.eventually([&] { return !h.ops->calls_starting("dns-removed a").empty(); }));
      EXPECT_THAT(h.ops->calls_starting("dns a"), IsEmpty());
    }
    if (c.then == TunnelState::Connected) {
      // Watch rounds that read the handshake cost no query either.
      ASSERT_TRUE(h.eventually([&] { return h.ops->calls_starting("dump a").size() >= 4; }));
      EXPECT_THAT(h.ops->calls_starting("service?"), IsEmpty());
    }
  }
}

TEST(Supervisor, AFailedInstallMarksFailedAndIsLogged) {
  LogCapture log;
  auto ops = std::make_shared<RecordingOps>();
  ops->install_error = "locate wireguard.exe: wireguard not found at x or y";
  EngineHarness h(fast_timings(), ops);
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Failed));
  EXPECT_THAT(log.containing("tunnel install failed"),
              ElementsAre("ERROR tessaline_tunneld::engine: tunnel install failed name=\"a\" flavor=Standard "
                          "error=\"locate wireguard.exe: wireguard not found at x or y\""));
  EXPECT_THAT(h.ops->calls_starting("dump"), IsEmpty());
}

TEST(Watchdog, AStaleHandshakeForcesOneReinstallPerGap) {
  LogCapture log;
  FakeClock clock;
  auto ops = std::make_shared<RecordingOps>();
  ops->dump = [&clock](const std::string&) { return std::optional(handshake_at(clock.now.load() - 1000)); };
  EngineHarness h(clock.timings(), ops);
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  ASSERT_TRUE(h.eventually([&] { return h.ops->calls_starting("install ").size() == 2; }));
  ASSERT_TRUE(h.eventually([&] { return !log.containing("watchdog reinstall complete").empty(); }));
  // Many more rounds within the 60 s gap start no second reinstall.
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(h.ops->calls_starting("install "), SizeIs(2));
  EXPECT_THAT(log.containing("stale handshake"),
              ElementsAre(" WARN tessaline_tunneld::engine: stale handshake \u2014 forcing tunnel reinstall "
                          "name=\"a\" age=1000"));
  EXPECT_THAT(log.containing("watchdog reinstall complete"), SizeIs(1));
  clock.now += 61;
  ASSERT_TRUE(h.eventually([&] { return h.ops->calls_starting("install ").size() == 3; }));
  EXPECT_EQ(h.status().state, TunnelState::Connected);
}

TEST(Watchdog, AReinstallWithoutItsConfigurationFileUninstallsNothing) {
  LogCapture log;
  FakeClock clock;
  auto ops = std::make_shared<RecordingOps>();
  // The handshake turns stale only once the file is gone, so no reinstall can come first.
  std::atomic<std::int64_t> age{0};
  ops->dump = [&](const std::string&) { return std::optional(handshake_at(clock.now.load() - age.load())); };
  EngineHarness h(clock.timings(), ops);
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  ops->forget_confs();
  age = 500;
  ASSERT_TRUE(h.eventually([&] { return !log.containing("watchdog reinstall failed").empty(); }));
  EXPECT_THAT(log.containing("watchdog reinstall failed")[0],
              ::testing::HasSubstr("error=\"read /tunnels/a.conf: No such file or directory (os error 2)\""));
  EXPECT_THAT(h.ops->calls_starting("uninstall "), IsEmpty());
}

TEST(Watchdog, RefreshesTheStatusAndKeepsTheLastHandshakeWhenZeroIsRead) {
  FakeClock clock;
  std::atomic<std::int64_t> reported{1'799'999'990};
  auto ops = std::make_shared<RecordingOps>();
  ops->dump = [&](const std::string&) { return std::optional(handshake_at(reported.load())); };
  EngineHarness h(clock.timings(), ops);
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  const auto since = h.status().since_unix;
  reported = 1'799'999'995;
  ASSERT_TRUE(h.eventually([&] { return h.status().last_handshake_unix == 1'799'999'995; }));
  reported = 0;
  const auto refreshes = h.states().size();
  ASSERT_TRUE(h.eventually([&] { return h.states().size() >= refreshes + 3; }));
  EXPECT_EQ(h.status(), (protocol::StatusSnapshot{TunnelState::Connected, "a", since, 1'799'999'995}));
  EXPECT_THAT(h.ops->calls_starting("install "), SizeIs(1));
}

TEST(Watchdog, ATunnelWhoseServiceIsNotRunningIsReportedFailedWithinOnePeriod) {
  const struct {
    bool service_down;
    TunnelState then;
  } cases[] = {
      {true, TunnelState::Failed},      // stopped, died or removed: the tunnel is down for good
      {false, TunnelState::Connected},  // a read that failed for a moment: the next round decides
  };
  for (const auto& c : cases) {
    LogCapture log;
    FakeClock clock;
    std::atomic<bool> readable{true};
    auto ops = std::make_shared<RecordingOps>();
    ops->dump = [&](const std::string&) {
      return readable ? std::optional(handshake_at(clock.now.load())) : std::optional<wg::PeerStats>{};
    };
    ops->service_down = [&, down = c.service_down](const std::string&) { return down && !readable; };
    Timings t = clock.timings();
    t.watchdog_period = 300ms;
    EngineHarness h(t, ops);
    ASSERT_EQ(h.connect("a"), kOk);
    ASSERT_TRUE(h.settles_in(TunnelState::Connected));
    readable = false;
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.eventually([&] { return !h.ops->calls_starting("service? a").empty(); }));
    const auto noticed = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(h.status().state, c.then);
    EXPECT_EQ(h.status().active, "a");
    if (c.service_down) {
      // Two periods at most: the first round may have begun just before the tunnel went.
      EXPECT_LT(noticed - stopped, 2 * t.watchdog_period + 3s);
      EXPECT_EQ(h.last_state(), "failed:a");
      EXPECT_THAT(log.containing("not running"),
                  ElementsAre(" WARN tessaline_tunneld::engine: tunnel service not running; marking Failed name=\"a\""));
      // The record stays, so a disconnect removes what is left of the tunnel.
      ASSERT_EQ(h.disconnect(), kOk);
      ASSERT_TRUE(h.settles_in(TunnelState::Disconnected));
      EXPECT_THAT(h.ops->calls_starting("uninstall "), ElementsAre("uninstall a standard"));
    }
  }
}

// Position of the first call that starts with the prefix, or the number of calls when none does.
std::size_t first_call(const std::vector<std::string>& calls, std::string_view prefix) {
  const auto found = std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  return static_cast<std::size_t>(found - calls.begin());
}

// The name rule of a tunnel whose service has ended would send every look-up of the machine to
// servers only the dead tunnel reached: it goes once "failed" is written, after the DNS step that
// forced it; the record stays for the next request, and with the kill switch on so does the block.
TEST(Watchdog, WhenTheTunnelServiceEndsItsNameRuleIsRemovedAfterFailedIsWritten) {
  const struct {
    const char* what;
    bool kill_switch;
    std::chrono::milliseconds dns_delay;  // a DNS step still forcing the rule when the service ends
    const char* removal_error;              // the removal's tool fails with it
    const char* logged;
  } cases[] = {
      {"kill switch off", false, 0ms, nullptr,
       " INFO tessaline_tunneld::engine: name-resolution rule of the failed tunnel removed name=\"a\""},
      {"kill switch on", true, 0ms, nullptr,
       " INFO tessaline_tunneld::engine: name-resolution rule of the failed tunnel removed name=\"a\""},
      {"DNS step still running", false, 1h, nullptr,
       " INFO tessaline_tunneld::engine: name-resolution rule of the failed tunnel removed name=\"a\""},
      // What was not seen removed is not reported so.
      {"the removal fails", false, 0ms, "NRPT cmdlet failed: timed out after 10 s",
       "ERROR tessaline_tunneld::engine: name-resolution rule of the failed tunnel not removed name=\"a\" "
       "error=\"NRPT cmdlet failed: timed out after 10 s\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    FakeClock clock;
    std::atomic<bool> readable{true};
    auto ops = std::make_shared<RecordingOps>();
    ops->dump = [&](const std::string&) {
      return readable ? std::optional(handshake_at(clock.now.load())) : std::optional<wg::PeerStats>{};
    };
    ops->service_down = [&](const std::string&) { return !readable; };
    ops->dns_delay = c.dns_delay;
    if (c.removal_error) ops->dns_removal_error = c.removal_error;
    EngineHarness h(clock.timings(), ops);
    if (c.kill_switch) {
      ASSERT_EQ(h.request(protocol::request::SetKillSwitch{true}), kOk);
    }
    h.annotate_calls_with_status();
    ASSERT_EQ(h.connect("a"), kOk);
    ASSERT_TRUE(h.settles_in(TunnelState::Connected));
    ASSERT_TRUE(h.eventually([&] { return !h.ops->calls_starting("dns a").empty(); }));
    readable = false;
    // Logged once the removal has ended.
    ASSERT_TRUE(h.eventually([&] { return !log.containing("name-resolution rule").empty(); }));
    const auto calls = h.ops->calls();
    if (!c.removal_error) {
      EXPECT_THAT(calls, ::testing::Contains("dns-removed a @failed:a"));
    }
    EXPECT_THAT(calls, ::testing::Contains("dns- a @failed:a"));
    EXPECT_LT(first_call(calls, "dns a"), first_call(calls, "dns- a"));
    EXPECT_THAT(log.containing("name-resolution rule"), ElementsAre(c.logged));
    EXPECT_EQ(h.status().state, TunnelState::Failed);
    if (c.kill_switch) {
      ASSERT_TRUE(h.eventually([&] { return h.ops->calls_starting("killswitch").back() != "killswitch-"; }));
      std::this_thread::sleep_for(50ms);
      EXPECT_THAT(h.ops->calls_starting("killswitch").back(), ::testing::StartsWith("killswitch+"));
    }
    // The record stays: the next request removes the tunnel, and its own rule with it.
    ASSERT_EQ(h.disconnect(), kOk);
    ASSERT_TRUE(h.settles_in(TunnelState::Disconnected));
    EXPECT_THAT(h.ops->calls_starting("uninstall "), ElementsAre("uninstall a standard"));
  }
}

// A removal that hangs is ended by the next request, and never runs after it: a connect of the
// same name then forces its own rule, which nothing of the failed tunnel removes.
TEST(Watchdog, ANameRuleRemovalThatHangsIsEndedByTheNextRequest) {
  FakeClock clock;
  std::atomic<bool> readable{true};
  auto ops = std::make_shared<RecordingOps>();
  ops->dump = [&](const std::string&) {
    return readable ? std::optional(handshake_at(clock.now.load())) : std::optional<wg::PeerStats>{};
  };
  ops->service_down = [&](const std::string&) { return !readable; };
  ops->dns_removal_delay = 1h;
  EngineHarness h(clock.timings(), ops);
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.eventually([&] { return !h.ops->calls_starting("dns a").empty(); }));
  readable = false;
  ASSERT_TRUE(h.eventually([&] { return !h.ops->calls_starting("dns- a").empty(); }));
  readable = true;
  const auto answer = h.request_within(
      protocol::request::Connect{protocol::TunnelConfig{protocol::Flavor::Standard, "a", "[Interface]\n", std::nullopt}},
      5s);
  ASSERT_TRUE(answer.has_value()) << "the connect waited for the hung removal";
  EXPECT_EQ(*answer, kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  ASSERT_TRUE(h.eventually([&] { return h.ops->calls_starting("dns a").size() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_THAT(h.ops->calls_starting("dns-removed"), IsEmpty());
  EXPECT_THAT(h.ops->calls_starting("dns- "), SizeIs(1));
  EXPECT_EQ(h.status().state, TunnelState::Connected);
}

TEST(Watchdog, AHandshakeThatCannotBeReadStillGoesStale) {
  LogCapture log;
  FakeClock clock;
  std::atomic<bool> readable{true};
  auto ops = std::make_shared<RecordingOps>();
  ops->dump = [&](const std::string&) {
    return readable ? std::optional(handshake_at(clock.now.load())) : std::optional<wg::PeerStats>{};
  };
  EngineHarness h(clock.timings(), ops);
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  readable = false;  // the service still runs, but its tunnel no longer answers
  clock.now += 200;
  ASSERT_TRUE(h.eventually([&] { return !log.containing("watchdog reinstall complete").empty(); }));
  EXPECT_THAT(log.containing("stale handshake"), ElementsAre(::testing::EndsWith("name=\"a\" age=200")));
  EXPECT_THAT(h.ops->calls_starting("install "), SizeIs(2));
}

TEST(Watchdog, AReinstallForcesTheTunnelsDnsAgain) {
  FakeClock clock;
  std::atomic<std::int64_t> age{0};
  auto ops = std::make_shared<RecordingOps>();
  ops->dump = [&](const std::string&) { return std::optional(handshake_at(clock.now.load() - age.load())); };
  EngineHarness h(clock.timings(), ops);
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.eventually([&] { return h.ops->calls_starting("dns a").size() == 1; }));
  age = 500;
  ASSERT_TRUE(h.eventually([&] { return h.ops->calls_starting("dns a").size() == 2; }));
  const auto calls = h.ops->calls();
  const auto reinstalled = std::find(calls.rbegin(), calls.rend(), "installed a");
  const auto dns = std::find(calls.rbegin(), calls.rend(), "dns a");
  EXPECT_LT(dns, reinstalled) << "DNS was not forced after the reinstall's install";
  EXPECT_THAT(h.ops->dns_still_active(), ::testing::Each(true));
}

TEST(Sampler, SendsTheCountersWhileConnected) {
  LogCapture log;
  auto ops = std::make_shared<RecordingOps>();
  ops->dump = [](const std::string&) { return std::optional(handshake_at(system_unix_now(), 1500, 2500)); };
  Timings t = fast_timings();
  t.stats_period = 30ms;
  EngineHarness h(t, ops);
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.eventually([&] {
    const auto events = h.events();
    return std::count_if(events.begin(), events.end(), [](const protocol::Event& e) {
             return std::holds_alternative<protocol::event::Stats>(e);
           }) >= 2;
  }));
  for (const auto& e : h.events()) {
    if (const auto* stats = std::get_if<protocol::event::Stats>(&e)) {
      EXPECT_EQ(*stats, (protocol::event::Stats{1500, 2500, std::nullopt}));
    }
  }
  EXPECT_THAT(
      log.containing("stats sample")[0],
      ::testing::EndsWith("stats sample name=\"a\" flavor=Standard rx=1500 tx=2500 subscribers=1 send_ok=true"));
}

TEST(Sampler, SkipsRoundsWithoutTheTunnelsRecord) {
  auto ops = std::make_shared<RecordingOps>();
  Timings t = fast_timings();
  t.stats_period = 10ms;
  EngineHarness h(t, ops);
  h.engine().set_status({TunnelState::Connected, "ghost", 1, 1});
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(h.ops->calls_starting("dump"), IsEmpty());
}

}  // namespace
}  // namespace tessaline::tunneld::engine_testing
