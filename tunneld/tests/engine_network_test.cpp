// How the engine drives host routes, DNS forcing and the kill switch, with a recording double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "engine/names.hpp"
#include "engine_log_capture.hpp"
#include "engine_test_support.hpp"

namespace tessaline::tunneld::engine_testing {
namespace {

using protocol::Flavor;
using protocol::TunnelState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const protocol::Response kOk = protocol::response::Ok{};

std::shared_ptr<RecordingOps> ops_with_handshake() {
  auto ops = std::make_shared<RecordingOps>();
  ops->dump = [](const std::string&) { return std::optional(handshake_at(system_unix_now())); };
  return ops;
}

// Calls of one kind, without the status note.
std::vector<std::string> kill_switch_calls(const RecordingOps& ops) { return ops.calls_starting("killswitch"); }

TEST(EngineRoutes, AFailedRouteAddIsNotRemovedLater) {
  auto ops = ops_with_handshake();
  ops->resolves = {{"192.0.2.7", "192.0.2.7"}, {"panel.test", "192.0.2.50"}};
  ops->route_add_error = "route add exit exit code: 1";
  EngineHarness h(fast_timings(), ops);
  ASSERT_EQ(h.connect("a", Flavor::Amnezia, "Endpoint = 192.0.2.7:443\n", "panel.test"), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  ASSERT_EQ(h.disconnect(), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Disconnected));
  // Both adds were tried; neither address is deleted, so a route of the user's to it survives.
  EXPECT_THAT(h.ops->calls_starting("route"), ElementsAre("route+ 192.0.2.7", "route+ 192.0.2.50"));
}

// No tunnel works with these endpoints: the route module refuses them and the connect fails with
// its text.
TEST(EngineRoutes, AnEndpointNoTunnelCanUseFailsTheConnect) {
  const std::vector<std::pair<std::string, std::string>> refused{
      {"0.0.0.0", "the unspecified address"},
      {"224.0.0.1", "a multicast address"},
      {"255.255.255.255", "the broadcast address"},
  };
  for (const auto& [address, reason] : refused) {
    SCOPED_TRACE(address);
    auto ops = ops_with_handshake();
    ops->resolves = {{address, address}, {"panel.test", "192.0.2.50"}};
    EngineHarness h(fast_timings(), ops);
    EXPECT_EQ(h.connect("a", Flavor::Amnezia, "Endpoint = " + address + ":51820\n", "panel.test"),
              protocol::Response(protocol::response::Error{"AmneziaWG endpoint " + address +
                                                           " cannot be routed outside the tunnel: it is " + reason}));
    ASSERT_TRUE(h.settles_in(TunnelState::Failed));
    EXPECT_EQ(h.status().active, "a");
    EXPECT_THAT(h.ops->calls_starting("install"), IsEmpty());
    EXPECT_THAT(h.ops->calls_starting("route"), IsEmpty());
    // Nothing is left to take down.
    ASSERT_EQ(h.disconnect(), kOk);
    ASSERT_TRUE(h.settles_in(TunnelState::Disconnected));
    EXPECT_THAT(h.ops->calls_starting("uninstall"), IsEmpty());
  }
}

// A server on the user's own router or a local forwarder needs no host route: the tunnel comes up
// without one, and nothing is removed at the end.
TEST(EngineRoutes, AnEndpointThatNeedsNoHostRouteStillConnects) {
  for (const std::string address : {"127.0.0.1", "192.168.1.1"}) {
    SCOPED_TRACE(address);
    auto ops = ops_with_handshake();
    ops->resolves = {{address, address}, {"panel.test", "192.0.2.50"}};
    EngineHarness h(fast_timings(), ops);
    ASSERT_EQ(h.connect("a", Flavor::Amnezia, "Endpoint = " + address + ":51820\n", "panel.test"), kOk);
    ASSERT_TRUE(h.settles_in(TunnelState::Connected));
    ASSERT_EQ(h.disconnect(), kOk);
    ASSERT_TRUE(h.settles_in(TunnelState::Disconnected));
    EXPECT_THAT(h.ops->calls_starting("route"), ElementsAre("route+ 192.0.2.50", "route- 192.0.2.50"));
  }
}

// The panel is no tunnel endpoint: a panel on this machine gets no route, and the tunnel comes up.
TEST(EngineRoutes, APanelHostThatCannotBeRoutedIsLeftOutAndTheConnectGoesOn) {
  auto ops = ops_with_handshake();
  ops->resolves = {{"192.0.2.7", "192.0.2.7"}, {"localhost", "127.0.0.1"}};
  EngineHarness h(fast_timings(), ops);
  ASSERT_EQ(h.connect("a", Flavor::Amnezia, "Endpoint = 192.0.2.7:443\n", "localhost"), kOk);
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
  EXPECT_THAT(h.ops->calls_starting("route"), ElementsAre("route+ 192.0.2.7"));
}

// A resolver that answers the endpoint and the panel host only after two minutes.
std::shared_ptr<RecordingOps> slow_resolver() {
  auto ops = ops_with_handshake();
  ops->resolves = {{"gate.test", "192.0.2.7"}, {"panel.test", "192.0.2.50"}};
  ops->resolve_delay = 120s;
  return ops;
}

Timings lookup_limit_of(std::chrono::milliseconds limit) {
  auto timings = fast_timings();
  timings.lookup_limit = limit;
  return timings;
}

// Look-ups cannot be cancelled; the connect waits for them at most the limit.
TEST(EngineLookups, ASlowResolverHoldsTheConnectNoLongerThanTheLimit) {
  EngineHarness h(lookup_limit_of(200ms), slow_resolver());
  const auto started = std::chrono::steady_clock::now();
  const auto answer = h.request_within(
      protocol::request::Connect{protocol::TunnelConfig{Flavor::Amnezia, "a", "Endpoint = gate.test:443\n", "panel.test"}},
      30s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, kOk);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_THAT(h.ops->calls_starting("resolve"), ElementsAre("resolve gate.test", "resolve panel.test"));
  EXPECT_THAT(h.ops->calls_starting("route"), IsEmpty());
  ASSERT_TRUE(h.settles_in(TunnelState::Connected));
}

// The endpoint's and the panel's look-ups run at the same time: two stalled names in a row
// would hold the connect's answer for twice the limit, past the desktop program's wait.
TEST(EngineLookups, TheEndpointAndPanelLookUpsShareOneLimit) {
  EngineHarness h(lookup_limit_of(60s), slow_resolver());
  std::thread connecting([&] {
    (void)h.request_within(
        protocol::request::Connect{protocol::TunnelConfig{Flavor::Amnezia, "a", "Endpoint = gate.test:443\n", "panel.test"}},
        90s);
  });
  // Both are under way long before the first one's limit.
  EXPECT_TRUE(h.eventually([&] { return h.ops->calls_starting("resolve").size() == 2; }, 20s))
      << ::testing::PrintToString(h.ops->calls_starting("resolve"));
  ASSERT_EQ(h.disconnect(), kOk);
  EXPECT_TRUE(h.eventually([&] { return h.last_state() == "disconnected:-"; }, 20s));
  connecting.join();
  EXPECT_THAT(h.ops->calls_starting("install"), IsEmpty());
}

// A disconnect does not wait behind a connect that waits for a slow resolver.
TEST(EngineLookups, ADisconnectDuringALookUpTakesEffectAtOnce) {
  auto ops = ops_with_handshake();
  ops->resolves = {{"gate.test", "192.0.2.7"}};
  ops->resolve_delay = 120s;
  auto timings = fast_timings();
  timings.lookup_limit = 120s;
  EngineHarness h(timings, ops);
  std::thread connecting([&] {
    (void)h.request_within(protocol::request::Connect{protocol::TunnelConfig{Flavor::Amnezia, "a",
                                                                             "Endpoint = gate.test:443\n", std::nullopt}},
                           60s);
  });
  ASSERT_TRUE(h.eventually([&] { return !h.ops->calls_starting("resolve").empty(); }));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(h.disconnect(), kOk);
  EXPECT_TRUE(h.eventually([&] { return h.last_state() == "disconnected:-"; }, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  connecting.join();
  EXPECT_THAT(h.ops->calls_starting("install"), IsEmpty());
}

// A long DNS step (many servers, a slow tool) is cancelled by the disconnect behind it.
TEST(EngineDns, ADisconnectCancelsTheDnsStepOfItsTunnel) {
  auto ops = ops_with_handshake();
  ops->dns_delay = 120s;
  EngineHarness h(fast_timings(), ops);
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.eventually([&] { return !h.ops->calls_starting("dns a").empty(); }));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(h.disconnect(), kOk);
  EXPECT_TRUE(h.eventually([&] { return h.last_state() == "disconnected:-"; }, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_THAT(h.ops->dns_still_active(), IsEmpty());  // it never got to its end
  // The teardown's uninstall (which removes the rule) comes after the DNS step has ended.
  const auto calls = h.ops->calls();
  EXPECT_LT(std::find(calls.begin(), calls.end(), "dns a"), std::find(calls.begin(), calls.end(), "uninstall a standard"));
}

TEST(EngineDns, ADnsStepOfATunnelReplacedMeanwhileIsCancelledBeforeTheNextConnect) {
  auto ops = ops_with_handshake();
  ops->dns_delay = 120s;
  EngineHarness h(fast_timings(), ops);
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.eventually([&] { return !h.ops->calls_starting("dns a").empty(); }));
  const auto answer = h.request_within(
      protocol::request::Connect{protocol::TunnelConfig{Flavor::Standard, "b", "[Interface]\n", std::nullopt}}, 20s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, kOk);
  EXPECT_TRUE(h.eventually([&] { return h.last_state() == "connected:b"; }));
}

TEST(EngineKillSwitch, FlagOffRemovesTheRuleAtEveryStateChange) {
  EngineHarness h(fast_timings(), ops_with_handshake());
  ASSERT_TRUE(h.eventually([&] { return kill_switch_calls(*h.ops).size() == 1; }));  // the start-up removal
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.eventually([&] { return h.last_state() == "connected:a"; }));
  ASSERT_EQ(h.disconnect(), kOk);
  ASSERT_TRUE(h.eventually([&] { return h.last_state() == "disconnected:-"; }));
  // One removal at start and one per change of state seen, changes that came during a removal
  // merged into the next; never an addition. An event that only updates the snapshot (a later
  // handshake while connected) keeps the state: nothing to reconcile.
  auto states = h.states();
  states.erase(std::unique(states.begin(), states.end()), states.end());
  EXPECT_TRUE(h.eventually([&] { return kill_switch_calls(*h.ops).size() >= 2; }));
  EXPECT_LE(kill_switch_calls(*h.ops).size(), states.size() + 1)
      << ::testing::PrintToString(states) << ::testing::PrintToString(h.ops->calls());
  EXPECT_THAT(kill_switch_calls(*h.ops), ::testing::Each(std::string("killswitch-")));
}

// A name is looked up before "connecting", while the rule lets DNS to the machine's servers
// through; an address literal needs no look-up and no DNS.
TEST(EngineKillSwitch, WithTheFlagOnAConnectLeavesOnlyTheEndpointOpenUntilConnected) {
  const struct {
    Flavor flavor;
    const char* conf;
    const char* while_connecting;
    bool looked_up;  // a name: its look-up comes first, with DNS let through
  } cases[] = {
      {Flavor::Standard, "Endpoint = gate.test:51820\n", "killswitch+ except 192.0.2.9 udp 51820", true},
      {Flavor::Amnezia, "Endpoint = gate.test:443\n", "killswitch+ except 192.0.2.9 udp 443", true},
      {Flavor::Amnezia, "Endpoint = 192.0.2.7:443\n", "killswitch+ except 192.0.2.7 udp 443", false},
      {Flavor::Standard, "[Peer]\n", "killswitch+", false},  // no endpoint to leave open: all blocked
      {Flavor::Standard, "Endpoint = [2001:db8::7]:51820\n", "killswitch+ except 2001:db8::7 udp 51820", false},
      {Flavor::Standard, "Endpoint = v6only.test:51820\n", "killswitch+ except 2001:db8::9 udp 51820", true},
      {Flavor::Standard, "Endpoint = both.test:51820\n", "killswitch+ except 192.0.2.10,2001:db8::10 udp 51820", true},
  };
  for (const auto& c : cases) {
    auto ops = ops_with_handshake();
    ops->resolves = {{"gate.test", "192.0.2.9"}, {"192.0.2.7", "192.0.2.7"}};
    ops->endpoint_addresses = {{"v6only.test", {"2001:db8::9"}}, {"both.test", {"192.0.2.10", "2001:db8::10"}}};
    ops->install_delay = 300ms;  // "connecting" is seen on its own
    EngineHarness h(fast_timings(), ops);
    ASSERT_EQ(h.request(protocol::request::SetKillSwitch{true}), kOk);
    EXPECT_THAT(kill_switch_calls(*h.ops), ::testing::Contains("killswitch+")) << "disconnected: all blocked";
    h.annotate_calls_with_status();
    ASSERT_EQ(h.connect("a", c.flavor, c.conf), kOk);
    ASSERT_TRUE(h.eventually([&] { return h.last_state() == "connected:a"; }));
    ASSERT_TRUE(h.eventually([&] {
      const auto calls = h.ops->calls();
      return std::any_of(calls.begin(), calls.end(),
                         [](const std::string& c) { return c.starts_with("killswitch- @connected"); });
    })) << ::testing::PrintToString(h.ops->calls());
    std::vector<std::string> during;
    for (const auto& call : h.ops->calls()) {
      if ((call.starts_with("killswitch") || call.starts_with("dns-servers") || call.starts_with("lookup") ||
           call.starts_with("resolve")) &&
          call.find("@") != std::string::npos) {
        during.push_back(call);
      }
    }
    const auto endpoint = endpoint_of(c.conf);
    const std::string host = endpoint ? split_endpoint(*endpoint).host : "";
    std::vector<std::string> wanted;
    if (c.looked_up) {
      wanted = {"dns-servers? @disconnected:-", "killswitch+ dns 192.0.2.53 @disconnected:-",
                "lookup " + host + " @disconnected:-", std::string(c.while_connecting) + " @disconnected:-"};
    } else if (endpoint) {
      wanted = {"lookup " + host + " @connecting:a"};
    }
    // The AmneziaWG host route takes the rule's answer for a name; a literal needs no look-up.
    if (c.flavor == Flavor::Amnezia && !c.looked_up) wanted.insert(wanted.begin(), "resolve " + host + " @disconnected:-");
    wanted.push_back(std::string(c.while_connecting) + " @connecting:a");
    wanted.push_back("killswitch- @connected:a");
    EXPECT_THAT(during, ::testing::ElementsAreArray(wanted)) << c.conf;
    if (c.flavor == Flavor::Amnezia) {
      EXPECT_THAT(h.ops->calls_starting("route+"), ElementsAre(c.looked_up ? "route+ 192.0.2.9" : "route+ 192.0.2.7"));
    }
  }
}

// Without the machine's DNS servers nothing more is let through: the look-up goes on under the
// block all the same, and its failure is the connect's as before.
TEST(EngineKillSwitch, WithoutTheMachinesDnsServersTheLookUpRunsUnderTheWholeBlock) {
  for (const bool query_fails : {true, false}) {
    auto ops = ops_with_handshake();
    if (query_fails) {
      ops->machine_dns_error = "DNS server query exited exit code: 1";
    } else {
      ops->machine_dns.clear();
    }
    EngineHarness h(fast_timings(), ops);
    LogCapture log;
    ASSERT_EQ(h.request(protocol::request::SetKillSwitch{true}), kOk);
    ASSERT_EQ(h.connect("a", Flavor::Amnezia, "Endpoint = gone.test:443\n"), kOk);
    ASSERT_TRUE(h.eventually([&] { return h.last_state() == "connected:a"; }));
    EXPECT_THAT(h.ops->calls_starting("dns-servers"), ElementsAre("dns-servers?"));
    for (const auto& call : kill_switch_calls(*h.ops)) EXPECT_THAT(call, Not(HasSubstr("dns"))) << call;
    EXPECT_THAT(h.ops->calls_starting("route+"), IsEmpty());
    EXPECT_THAT(log.containing("no DNS servers to let through"),
                ElementsAre(std::string(" WARN tessaline_tunneld::killswitch: no DNS servers to let through; the endpoint "
                                        "look-up may be blocked host=\"gone.test\" error=\"") +
                            (query_fails ? "DNS server query exited exit code: 1" : "the machine has none") + "\""));
    EXPECT_THAT(log.containing("could not resolve AWG endpoint"), ::testing::SizeIs(1));
  }
}

// A disconnect while the rule looks up a slow name before "connecting" takes effect at once, and
// the rule for the look-up's state is never made.
TEST(EngineKillSwitch, ADisconnectDuringASlowEndpointLookUpTakesEffectAtOnce) {
  auto ops = ops_with_handshake();
  ops->endpoint_addresses = {{"slow.test", {"192.0.2.9"}}};
  ops->lookup_delay = 8s;
  Timings timings = fast_timings();
  timings.endpoint_lookup_limit = 20s;
  EngineHarness h(timings, ops);
  ASSERT_EQ(h.request(protocol::request::SetKillSwitch{true}), kOk);
  std::optional<protocol::Response> answer;
  std::thread connecting([&] {
    answer = h.request_within(protocol::request::Connect{protocol::TunnelConfig{
                                  Flavor::Standard, "a", "Endpoint = slow.test:51820\n", std::nullopt}},
                              30s);
  });
  ASSERT_TRUE(h.eventually([&] { return !h.ops->calls_starting("lookup").empty(); }));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(h.disconnect(), kOk);
  EXPECT_TRUE(h.eventually([&] { return h.last_state() == "disconnected:-"; }, 4s));
  connecting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(answer, std::optional(kOk));
  EXPECT_THAT(h.ops->calls_starting("install"), IsEmpty());
  EXPECT_THAT(h.ops->calls_starting("lookup"), ElementsAre("lookup slow.test"));
  for (const auto& call : kill_switch_calls(*h.ops)) EXPECT_THAT(call, Not(HasSubstr("except"))) << call;
  EXPECT_TRUE(h.eventually([&] { return kill_switch_calls(*h.ops).back() == "killswitch+"; }))
      << ::testing::PrintToString(h.ops->calls());
}

// While the status still says "connected" but the tunnel is being removed or replaced, the
// rule blocks, leaving only the endpoint of the tunnel being set up reachable; the shutdown
// removes it once the tunnel is down. A disconnect's block is in force before the tunnel goes,
// also with a slow firewall tool.
TEST(EngineKillSwitch, WithTheFlagOnTheGapsOfAConnectedTunnelAreBlocked) {
  enum class Gap { ServerSwitch, Reinstall, Shutdown, Disconnect };
  const struct {
    Gap gap;
    const char* before_uninstall;  // the last rule step before the tunnel went
    std::chrono::milliseconds rule_change;  // how long the firewall tool takes to add a rule
  } cases[] = {
      {Gap::ServerSwitch, "killswitch+ except 192.0.2.8 udp 51820 @connected:a", 0ms},
      {Gap::Reinstall, "killswitch+ except 192.0.2.7 udp 51820 @connected:a", 0ms},
      {Gap::Shutdown, "killswitch+ @connected:a", 0ms},
      {Gap::Disconnect, "killswitch+ @disconnecting:a", 0ms},
      {Gap::ServerSwitch, "killswitch+ except 192.0.2.8 udp 51820 @connected:a", 300ms},
      {Gap::Shutdown, "killswitch+ @connected:a", 300ms},
      {Gap::Disconnect, "killswitch+ @disconnecting:a", 300ms},
  };
  for (const auto& c : cases) {
    std::atomic<std::int64_t> age{0};
    auto ops = std::make_shared<RecordingOps>();
    ops->dump = [&](const std::string&) { return std::optional(handshake_at(system_unix_now() - age.load())); };
    ops->kill_switch_add_delay = c.rule_change;
    EngineHarness h(fast_timings(), ops);
    ASSERT_EQ(h.request(protocol::request::SetKillSwitch{true}), kOk);
    ASSERT_EQ(h.connect("a", Flavor::Standard, "Endpoint = 192.0.2.7:51820\n"), kOk);
    ASSERT_TRUE(h.eventually([&] { return kill_switch_calls(*h.ops).back() == "killswitch-"; }));
    h.annotate_calls_with_status();
    switch (c.gap) {
      case Gap::ServerSwitch:
        ASSERT_EQ(h.connect("b", Flavor::Standard, "Endpoint = 192.0.2.8:51820\n"), kOk);
        break;
      case Gap::Reinstall:
        age = 1000;
        break;
      case Gap::Shutdown:
        ASSERT_EQ(h.request(protocol::request::Shutdown{}), kOk);
        break;
      case Gap::Disconnect:
        ASSERT_EQ(h.disconnect(), kOk);
        break;
    }
    ASSERT_TRUE(h.eventually([&] { return !h.ops->calls_starting("uninstalled a").empty(); }));
    std::vector<std::string> rule_steps;
    for (const auto& call : h.ops->calls()) {
      if (call.starts_with("uninstall a")) break;
      if (call.starts_with("killswitch")) rule_steps.push_back(call);
    }
    ASSERT_FALSE(rule_steps.empty());
    EXPECT_EQ(rule_steps.back(), c.before_uninstall)
        << c.rule_change.count() << " ms: " << ::testing::PrintToString(h.ops->calls());
    if (c.gap == Gap::Shutdown) {
      ASSERT_TRUE(h.eventually([&] { return kill_switch_calls(*h.ops).back() == "killswitch-"; }));
      const auto calls = h.ops->calls();
      const auto down = std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("uninstalled a"); });
      const auto removed = std::find_if(down, calls.end(), [](const std::string& c) { return c.starts_with("killswitch-"); });
      EXPECT_NE(removed, calls.end()) << "the rule went before the tunnel was down";
    }
  }
}

// A second connect of the same tunnel while it is still being set up, to another endpoint:
// the rule follows the new endpoint at once.
TEST(EngineKillSwitch, TheRuleFollowsTheEndpointOfTheTunnelBeingSetUpNow) {
  auto ops = std::make_shared<RecordingOps>();  // no handshake: stays "connecting"
  Timings t = fast_timings();
  t.handshake_deadline = 30s;
  EngineHarness h(t, ops);
  ASSERT_EQ(h.request(protocol::request::SetKillSwitch{true}), kOk);
  ASSERT_EQ(h.connect("a", Flavor::Standard, "Endpoint = 192.0.2.7:51820\n"), kOk);
  ASSERT_TRUE(h.eventually([&] { return kill_switch_calls(*h.ops).back() == "killswitch+ except 192.0.2.7 udp 51820"; }));
  ASSERT_EQ(h.connect("a", Flavor::Standard, "Endpoint = 192.0.2.8:51820\n"), kOk);
  EXPECT_TRUE(h.eventually([&] { return kill_switch_calls(*h.ops).back() == "killswitch+ except 192.0.2.8 udp 51820"; }))
      << ::testing::PrintToString(h.ops->calls());
}

// A disconnect is never refused for the rule: with a firewall tool that fails or hangs until its
// limit, the block is tried once, the failure logged, and the tunnel still goes; a connect after
// it is answered within its limit.
TEST(EngineKillSwitch, ADisconnectWhoseBlockFailsOrHangsStillTakesTheTunnelDown) {
  constexpr auto kToolLimit = 1000ms;  // the firewall tool's limit, shortened
  const struct {
    const char* tool;
    std::chrono::milliseconds rule_change;
  } cases[] = {{"failing", 0ms}, {"hung", kToolLimit}};
  for (const auto& c : cases) {
    LogCapture log;
    auto ops = ops_with_handshake();
    EngineHarness h(fast_timings(), ops);
    ASSERT_EQ(h.request(protocol::request::SetKillSwitch{true}), kOk);
    ASSERT_EQ(h.connect("a"), kOk);
    ASSERT_TRUE(h.eventually([&] { return h.last_state() == "connected:a"; }));
    ASSERT_TRUE(h.eventually([&] { return kill_switch_calls(*h.ops).back() == "killswitch-"; }));
    ops->kill_switch_error = "netsh add rule failed: timed out";
    ops->kill_switch_add_delay = c.rule_change;

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(h.disconnect(), kOk);
    ASSERT_TRUE(h.eventually([&] { return !h.ops->calls_starting("uninstalled a").empty(); })) << c.tool;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kToolLimit + 900ms) << c.tool;  // not two attempts
    EXPECT_TRUE(h.eventually([&] { return h.last_state() == "disconnected:-"; })) << c.tool;
    EXPECT_THAT(log.containing("block before the teardown"),
                ElementsAre(" WARN tessaline_tunneld::engine: kill-switch block before the teardown failed "
                            "error=\"netsh add rule failed: timed out\""))
        << c.tool;

    const auto answer = h.request_within(
        protocol::request::Connect{protocol::TunnelConfig{Flavor::Standard, "b", "[Interface]\n", {}}}, 7000ms);
    ASSERT_TRUE(answer.has_value()) << c.tool << ": the connect after it was not answered in time";
    EXPECT_EQ(*answer, kOk) << c.tool;
  }
}

TEST(EngineKillSwitch, TheRuleEndsAsTheFlagWasLastSetWhileAnAdditionStillRuns) {
  auto ops = ops_with_handshake();
  ops->kill_switch_add_delay = 300ms;  // removal and addition: slower than a removal alone
  EngineHarness h(fast_timings(), ops);
  ASSERT_EQ(h.request(protocol::request::SetKillSwitch{true}), kOk);
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.eventually([&] { return h.last_state() == "connected:a"; }));
  ASSERT_EQ(h.disconnect(), kOk);
  ASSERT_TRUE(h.eventually([&] { return h.last_state() == "disconnected:-"; }));
  // The rule for "disconnected" is being added while the flag goes off.
  std::this_thread::sleep_for(30ms);
  ASSERT_EQ(h.request(protocol::request::SetKillSwitch{false}), kOk);
  // Nothing that started earlier may change the rule after the answer.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(kill_switch_calls(*h.ops).back(), "killswitch-") << ::testing::PrintToString(h.ops->calls());
}

TEST(EngineKillSwitch, AfterTheEndNoRequestChangesTheRule) {
  auto ops = ops_with_handshake();
  ops->kill_switch_add_delay = 100ms;
  EngineHarness h(fast_timings(), ops);
  ASSERT_EQ(h.request(protocol::request::SetKillSwitch{true}), kOk);
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.eventually([&] { return h.last_state() == "connected:a"; }));
  ASSERT_TRUE(h.terminate(10s));
  const protocol::Response refused = protocol::response::Error{std::string(kShuttingDownText)};
  EXPECT_EQ(h.request(protocol::request::SetKillSwitch{true}), refused);
  EXPECT_EQ(h.disconnect(), refused);
  EXPECT_EQ(h.connect("b"), refused);
  // The end's removal is the last step: no addition for "disconnected" comes behind it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(kill_switch_calls(*h.ops).back(), "killswitch-") << ::testing::PrintToString(h.ops->calls());
}


std::string last_rule_change(const RecordingOps& ops) {
  const auto changes = ops.rule_changes();
  return changes.empty() ? std::string() : changes.back().change;
}

// The tunnel's service ends at every moment of the rule's steps around "connected" (the addition
// for "connecting" running, the removal for "connected" running, after it): with the flag on, from
// "failed" on the rule only blocks, the block within one call of the firewall tool and never after a
// stale removal; with the flag off it only opens.
TEST(EngineKillSwitch, WhenTheTunnelDiesTheBlockFollowsWithinOneCallWhateverRuleStepRuns) {
  constexpr auto kCall = 1000ms;  // every rule step of the firewall tool
  enum class Moment { DuringRemoval, AfterRemoval, AfterConnected };
  const struct {
    const char* when;
    Moment moment;
    std::chrono::milliseconds after;  // for AfterConnected
    bool flag;
  } cases[] = {
      {"while the removal for connected runs", Moment::DuringRemoval, 0ms, true},
      {"after the removal for connected", Moment::AfterRemoval, 0ms, true},
      {"at connected", Moment::AfterConnected, 0ms, true},
      {"0.5 s after connected", Moment::AfterConnected, 500ms, true},
      {"1.5 s after connected", Moment::AfterConnected, 1500ms, true},
      {"flag off, 0.3 s after connected", Moment::AfterConnected, 300ms, false},
  };
  for (const auto& c : cases) {
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> dead{false};
    std::atomic<Clock::rep> died_at{0};
    auto ops = std::make_shared<RecordingOps>();
    ops->dump = [&](const std::string&) {
      return dead ? std::optional<wg::PeerStats>{} : std::optional(handshake_at(system_unix_now()));
    };
    ops->service_down = [&](const std::string&) {
      if (!dead) return false;
      Clock::rep none = 0;
      died_at.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
      return true;
    };
    EngineHarness h(fast_timings(), ops);
    if (c.flag) ASSERT_EQ(h.request(protocol::request::SetKillSwitch{true}), kOk);
    ops->kill_switch_add_delay = kCall;
    ops->kill_switch_remove_delay = kCall;
    ASSERT_EQ(h.connect("a", Flavor::Standard, "Endpoint = 192.0.2.7:51820\n"), kOk);
    ASSERT_TRUE(h.eventually([&] { return h.last_state() == "connected:a"; })) << c.when;
    switch (c.moment) {
      case Moment::DuringRemoval:
        // The removal starts once the addition for "connecting" has ended.
        ASSERT_TRUE(h.eventually([&] { return kill_switch_calls(*ops).back() == "killswitch-"; })) << c.when;
        break;
      case Moment::AfterRemoval:
        ASSERT_TRUE(h.eventually([&] { return last_rule_change(*ops) == "open"; })) << c.when;
        break;
      case Moment::AfterConnected:
        std::this_thread::sleep_for(c.after);
        break;
    }
    dead = true;
    ASSERT_TRUE(h.settles_in(TunnelState::Failed)) << c.when;
    const Clock::time_point died{Clock::duration(died_at.load())};
    // Long enough for a stale removal and a late block to land.
    ASSERT_TRUE(h.eventually([&] {
      const auto changes = ops->rule_changes();
      return std::any_of(changes.begin(), changes.end(), [&](const auto& r) { return r.at >= died; });
    })) << c.when;
    std::this_thread::sleep_for(2 * kCall + 200ms);

    const auto changes = ops->rule_changes();
    std::vector<std::string> before;
    std::vector<std::string> after;
    for (const auto& change : changes) (change.at < died ? before : after).push_back(change.change);
    ASSERT_FALSE(after.empty()) << c.when;
    if (!c.flag) {
      EXPECT_THAT(after, ::testing::Each(std::string("open"))) << c.when;
      continue;
    }
    if (c.moment == Moment::DuringRemoval) EXPECT_EQ(before.back(), "block") << c.when;
    if (c.moment == Moment::AfterRemoval) EXPECT_EQ(before.back(), "open") << c.when;
    EXPECT_THAT(after, ::testing::Each(std::string("block"))) << c.when << ": the rule's changes after \"failed\"";
    const auto first_after = std::find_if(changes.begin(), changes.end(), [&](const auto& r) { return r.at >= died; });
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(first_after->at - died);
    EXPECT_LT(waited, kCall + 500ms) << c.when << ": the block came " << waited.count() << " ms after \"failed\"";
  }
}

// A firewall tool that hangs on every call until its limit (an addition then takes two: its own
// and the removal of what it left): a disconnect's teardown waits for one call at most before
// the tunnel goes, a shutdown behind it is answered within that wait and one call of its own, and
// a kill-switch request is answered without waiting for the owner's pause before a retry.
TEST(EngineKillSwitch, AHungFirewallToolHoldsATeardownAndTheShutdownBehindItOneCallEach) {
  constexpr auto kLimit = 2000ms;  // one firewall call's limit, shortened
  Timings t = fast_timings();
  t.kill_switch_wait = kLimit;
  t.kill_switch_retry = 1h;
  auto ops = ops_with_handshake();
  EngineHarness h(t, ops);
  ASSERT_EQ(h.request(protocol::request::SetKillSwitch{true}), kOk);
  ASSERT_EQ(h.connect("a"), kOk);
  ASSERT_TRUE(h.eventually([&] { return h.last_state() == "connected:a"; }));
  ASSERT_TRUE(h.eventually([&] { return last_rule_change(*ops) == "open"; }));
  ops->kill_switch_add_delay = 2 * kLimit;
  ops->kill_switch_error = "netsh add rule failed: timed out after 10 s";
  ops->kill_switch_remove_delay = 2 * kLimit;
  ops->kill_switch_remove_error = "netsh delete rule failed: timed out after 10 s";

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(h.disconnect(), kOk);
  std::this_thread::sleep_for(300ms);
  auto shutdown = std::async(std::launch::async,
                             [&] { return h.request_within(protocol::request::Shutdown{}, 8 * kLimit); });
  ASSERT_TRUE(h.eventually([&] { return !ops->calls_starting("uninstall a").empty(); }, 8 * kLimit));
  const auto removed = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(removed, kLimit + 1000ms) << "the tunnel went "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(removed).count()
                                      << " ms after the disconnect";
  const auto answer = shutdown.get();
  const auto answered = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, kOk);
  EXPECT_LT(answered, 2 * kLimit + 1000ms + 300ms)
      << "the shutdown was answered " << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()
      << " ms after the disconnect";
  EXPECT_EQ(h.status().state, TunnelState::Disconnected);

  // Every step has failed by now, and the owner pauses an hour before it tries again.
  ASSERT_TRUE(h.eventually([&] { return ops->calls_starting("killswitch-").size() >= 3; }, 8 * kLimit));
  std::this_thread::sleep_for(2 * kLimit + 200ms);
  const auto flag = h.request_within(protocol::request::SetKillSwitch{false}, 2 * kLimit + 2000ms);
  ASSERT_TRUE(flag.has_value()) << "the kill-switch request waited for the pause";
  EXPECT_TRUE(std::holds_alternative<protocol::response::Error>(*flag));
}

// With the flag on, a shutdown releases the rule; the connect after it brings it back, whether its
// step refuses it, it is refused after its early answer, or its install fails.
TEST(EngineKillSwitch, AConnectAfterAShutdownBringsTheReleasedRuleBackWhateverItsOutcome) {
  const struct {
    const char* outcome;
    Flavor flavor;
    const char* conf;
    bool answered_early;
    bool install_fails;
  } cases[] = {
      {"refused in the step", Flavor::Amnezia, "Endpoint = 224.0.0.1:51820\n", false, false},
      {"refused after the early answer", Flavor::Amnezia, "Endpoint = gate.example:51820\n", true, false},
      {"failed install", Flavor::Standard, "Endpoint = 192.0.2.7:51820\n", false, true},
  };
  for (const auto& c : cases) {
    Timings t = fast_timings();
    t.connect_answer_limit = 300ms;
    auto ops = ops_with_handshake();
    ops->resolves = {{"gate.example", "224.0.0.1"}, {"224.0.0.1", "224.0.0.1"}};
    EngineHarness h(t, ops);
    ASSERT_EQ(h.request(protocol::request::SetKillSwitch{true}), kOk);
    ASSERT_EQ(h.connect("a"), kOk);
    ASSERT_TRUE(h.eventually([&] { return h.last_state() == "connected:a"; })) << c.outcome;
    ASSERT_EQ(h.request(protocol::request::Shutdown{}), kOk);
    ASSERT_TRUE(h.eventually([&] { return last_rule_change(*ops) == "open"; })) << c.outcome;
    ASSERT_EQ(h.status().state, TunnelState::Disconnected);

    if (c.answered_early) {
      ops->lookup_delay = 1000ms;
      ops->resolve_delay = 1000ms;
    }
    if (c.install_fails) ops->install_error = "install failed";
    const auto answer = h.connect("b", c.flavor, c.conf);
    if (c.answered_early || c.install_fails) {
      EXPECT_EQ(answer, kOk) << c.outcome;
    } else {
      EXPECT_TRUE(std::holds_alternative<protocol::response::Error>(answer)) << c.outcome;
    }
    ASSERT_TRUE(h.settles_in(TunnelState::Failed)) << c.outcome;
    EXPECT_TRUE(h.eventually([&] { return last_rule_change(*ops) == "block"; }))
        << c.outcome << ": " << ::testing::PrintToString(ops->calls());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(last_rule_change(*ops), "block") << c.outcome;
  }
}

}  // namespace
}  // namespace tessaline::tunneld::engine_testing
