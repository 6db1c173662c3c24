// A connect whose steps are held by a hung outside tool is answered at its limit: from then on the
// status says what the answer did, and the kill switch keeps what the connect found for its endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_test_support.hpp"

namespace tessaline::tunneld::engine_testing {
namespace {

using protocol::Flavor;
using protocol::TunnelState;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const protocol::Response kOk = protocol::response::Ok{};

TEST(EngineEarlyAnswer, AConnectAnsweredAtItsLimitIsShownConnectingWithTheNewName) {
  const struct {
    const char* name;
    bool over_a_tunnel;  // else from off
    bool kill_switch;
    bool shut_down_before;  // the rule taken away by a shutdown comes back with "connecting"
    const char* endpoint;
    const char* ends;
  } cases[] = {
      {"from off, route tool hung", false, false, false, "gate.test:443", "connected:b"},
      {"from off, route tool hung, kill switch on", false, true, false, "gate.test:443", "connected:b"},
      {"after a shutdown, route tool hung, kill switch on", false, true, true, "gate.test:443", "connected:b"},
      {"over a tunnel, its removal hung", true, false, false, "gate.test:443", "connected:b"},
      {"over a tunnel, its removal hung, kill switch on", true, true, false, "gate.test:443", "connected:b"},
      // Refused once the removal ends, after the answer said ok: the status says so.
      {"over a tunnel, refused after the answer", true, false, false, "0.0.0.0:443", "failed:b"},
  };
  constexpr auto kLimit = 300ms;
  constexpr auto kHang = 1500ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ops = std::make_shared<RecordingOps>();
    ops->dump = [](const std::string&) { return std::optional(handshake_at(system_unix_now())); };
    ops->resolves = {{"gate.test", "192.0.2.9"}, {"0.0.0.0", "0.0.0.0"}};
    auto timings = fast_timings();
    timings.connect_answer_limit = kLimit;
    EngineHarness h(timings, ops);
    if (c.kill_switch) {
      ASSERT_EQ(h.request(protocol::request::SetKillSwitch{true}), kOk);
    }
    if (c.over_a_tunnel) {
      ASSERT_EQ(h.connect("a", Flavor::Standard, "Endpoint = 192.0.2.7:51820\n"), kOk);
      ASSERT_TRUE(h.eventually([&] { return h.last_state() == "connected:a"; }));
      ops->uninstall_delay = kHang;
    } else {
      ops->route_add_delay = kHang;
    }
    if (c.shut_down_before) {
      ASSERT_EQ(h.request(protocol::request::Shutdown{}), kOk);
      ASSERT_TRUE(h.eventually([&] { return h.ops->calls_starting("killswitch").back() == "killswitch-"; }));
    }
    h.annotate_calls_with_status();

    const std::string conf = std::string("Endpoint = ") + c.endpoint + "\n";
    const auto sent = std::chrono::steady_clock::now();
    const auto answer =
        h.request_within(protocol::request::Connect{protocol::TunnelConfig{Flavor::Amnezia, "B", conf, {}}}, kHang);
    const auto took = std::chrono::steady_clock::now() - sent;
    const auto status = h.status();
    ASSERT_EQ(answer, std::optional(kOk)) << "the answer waited for the hung tool";
    EXPECT_GE(took, kLimit);
    EXPECT_EQ(status.state, TunnelState::Connecting);
    EXPECT_EQ(status.active, "b");
    EXPECT_TRUE(status.since_unix.has_value());
    EXPECT_EQ(status.last_handshake_unix, std::nullopt);
    if (c.kill_switch) {
      // From the answer on, well before the hang ends, the rule leaves the new endpoint open.
      EXPECT_TRUE(h.eventually(
          [&] {
            const auto calls = h.ops->calls();
            return std::find(calls.begin(), calls.end(), "killswitch+ except 192.0.2.9 udp 443 @connecting:b") !=
                   calls.end();
          },
          kHang / 3))
          << ::testing::PrintToString(h.ops->calls());
    }

    ASSERT_TRUE(h.eventually([&] { return h.last_state() == c.ends; })) << ::testing::PrintToString(h.states());
    const auto calls = h.ops->calls();
    if (std::string(c.ends) == "connected:b") {
      // The connect went on from where it was: the endpoint's route, once.
      EXPECT_THAT(h.ops->calls_starting("route+"), ElementsAre("route+ 192.0.2.9"));
    } else {
      EXPECT_THAT(h.ops->calls_starting("install b"), IsEmpty());
    }
    if (!c.kill_switch) {
      EXPECT_THAT(h.ops->calls_starting("killswitch+"), IsEmpty());
      continue;
    }
    // The rule's look-up of the endpoint, made before the hang, stands: the host is looked up
    // once (after a shutdown there was no rule to look it up until "connecting"). While
    // "connecting" the rule never blocks the endpoint too; it lets DNS through for a look-up.
    if (!c.shut_down_before) {
      EXPECT_THAT(h.ops->calls_starting("lookup gate.test"), ElementsAre("lookup gate.test"))
          << ::testing::PrintToString(calls);
    }
    for (const auto& call : calls) {
      if (call.starts_with("killswitch+") && call.ends_with("@connecting:b")) {
        EXPECT_THAT(call, AnyOf(HasSubstr("except 192.0.2.9 udp 443"), HasSubstr(" dns ")));
      }
    }
  }
}


// A shutdown whose removal hangs past the limit of a connect that came after it (another client's):
// the connect is answered and shown "connecting", and the shutdown's end, which comes later, does
// not take away the rule the connect wants (the flag is on). Without a later request, the shutdown
// takes it away as before.
TEST(EngineEarlyAnswer, AShutdownOvertakenByAConnectLeavesTheRuleInPlace) {
  constexpr auto kLimit = 300ms;
  constexpr auto kHang = 4000ms;  // long enough for the early answer on a busy machine under ThreadSanitizer
  for (const bool connect_after : {true, false}) {
    SCOPED_TRACE(connect_after ? "a connect after the shutdown" : "the shutdown alone");
    auto ops = std::make_shared<RecordingOps>();
    ops->dump = [](const std::string&) { return std::optional(handshake_at(system_unix_now())); };
    auto timings = fast_timings();
    timings.connect_answer_limit = kLimit;
    EngineHarness h(timings, ops);
    ASSERT_EQ(h.request(protocol::request::SetKillSwitch{true}), kOk);
    ASSERT_EQ(h.connect("a", Flavor::Standard, "Endpoint = 192.0.2.7:51820\n"), kOk);
    ASSERT_TRUE(h.eventually([&] { return h.last_state() == "connected:a"; }));
    ASSERT_TRUE(h.eventually([&] { return h.ops->calls_starting("killswitch").back() == "killswitch-"; }));
    ops->uninstall_delay = kHang;
    h.annotate_calls_with_status();

    ASSERT_EQ(h.request_within(protocol::request::Shutdown{}, kLimit / 3), std::nullopt);
    if (!connect_after) {
      ASSERT_TRUE(h.eventually([&] {
        return !h.ops->calls_starting("uninstalled a").empty() &&
               h.ops->calls_starting("killswitch").back() == "killswitch-";
      })) << ::testing::PrintToString(h.ops->calls());
      continue;
    }
    const auto answer = h.request_within(
        protocol::request::Connect{protocol::TunnelConfig{Flavor::Standard, "b", "Endpoint = 192.0.2.9:443\n", {}}},
        kHang);
    ASSERT_EQ(answer, std::optional(kOk));
    ASSERT_TRUE(h.eventually([&] { return h.last_state() == "connected:b"; })) << ::testing::PrintToString(h.states());
    for (const auto& call : h.ops->calls()) {
      EXPECT_FALSE(call.starts_with("killswitch-") && call.ends_with("@connecting:b"))
          << "the rule went while the connect was shown: " << ::testing::PrintToString(h.ops->calls());
    }
  }
}

}  // namespace
}  // namespace tessaline::tunneld::engine_testing
