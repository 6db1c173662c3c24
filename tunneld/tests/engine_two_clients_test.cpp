// Requests of two clients that meet: one held after it has its generation and before its step is
// queued (where a busy machine pre-empts it) while the other's runs to its end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "engine_test_support.hpp"

namespace tessaline::tunneld::engine_testing {
namespace {

using protocol::TunnelState;

const protocol::Response kOk = protocol::response::Ok{};

std::shared_ptr<RecordingOps> ops_with_handshake() {
  auto ops = std::make_shared<RecordingOps>();
  ops->dump = [](const std::string&) { return std::optional(handshake_at(system_unix_now())); };
  return ops;
}

// Holds the first request that reaches the engine's seam once armed, until released. Declared
// before the harness, whose engine calls it.
class HeldRequest {
 public:
  ~HeldRequest() { release(); }
  std::function<void()> seam() {
    return [this] { reached(); };
  }
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void reached() {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    armed_ = false;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool held_ = false;
  bool released_ = false;
};

Timings timings_with(HeldRequest& held) {
  auto timings = fast_timings();
  timings.request_seam = held.seam();
  return timings;
}

std::size_t count_of(const std::vector<std::string>& calls, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
}

// The older request must neither stop the newer one's supervisor nor take its tunnel down: the
// end state, the tunnel and its supervisor are those of the newest generation.
TEST(EngineTwoClients, ARequestOvertakenBeforeItsStepLeavesTheNewerTunnelAndSupervisor) {
  const struct {
    const char* older;
    protocol::Request request;
  } requests[] = {
      {"disconnect", protocol::request::Disconnect{}},
      {"connect", protocol::request::Connect{protocol::TunnelConfig{protocol::Flavor::Standard, "c", "[Interface]\n", {}}}},
      {"shutdown", protocol::request::Shutdown{}},
  };
  for (const auto& c : requests) {
    for (const bool kill_switch : {false, true}) {
      const std::string what = std::string(c.older) + (kill_switch ? ", kill switch on" : ", kill switch off");
      HeldRequest held;
      EngineHarness h(timings_with(held), ops_with_handshake());
      if (kill_switch) {
        ASSERT_EQ(h.request(protocol::request::SetKillSwitch{true}), kOk);
      }
      ASSERT_EQ(h.connect("a"), kOk);
      ASSERT_TRUE(h.eventually([&] { return h.last_state() == "connected:a"; })) << what;

      held.arm();
      auto older = std::async(std::launch::async, [&] { return h.request(c.request); });
      ASSERT_TRUE(held.wait_held()) << what;
      // Another client's connect, from its generation to its end.
      ASSERT_EQ(h.connect("b"), kOk);
      ASSERT_TRUE(h.eventually([&] { return h.last_state() == "connected:b"; })) << what;
      ASSERT_TRUE(h.eventually([&] { return !h.ops->calls_starting("dns b").empty(); })) << what;
      held.release();
      EXPECT_EQ(older.get(), kOk) << what;
      std::this_thread::sleep_for(200ms);  // the older request's step, if any, has run by now

      EXPECT_EQ(h.status().state, TunnelState::Connected) << what;
      EXPECT_EQ(h.status().active, "b") << what;
      EXPECT_EQ(h.last_state(), "connected:b") << what << ": " << ::testing::PrintToString(h.states());
      const auto calls = h.ops->calls();
      EXPECT_EQ(count_of(calls, "uninstall b"), 0u) << what << ": " << ::testing::PrintToString(calls);
      EXPECT_EQ(count_of(calls, "install c"), 0u) << what;
      // The newer tunnel's supervisor still reads its handshake.
      const auto dumps = count_of(calls, "dump b");
      EXPECT_TRUE(h.eventually([&] { return count_of(h.ops->calls(), "dump b") > dumps + 3; }))
          << what << ": the supervisor of b is gone";
      if (kill_switch) {
        EXPECT_TRUE(h.eventually([&] { return h.ops->calls_starting("killswitch").back() == "killswitch-"; }))
            << what;
      }
    }
  }
}

// A set_kill_switch of another client taken after a shutdown began stands: the shutdown does not
// release the rule behind it.
TEST(EngineTwoClients, ASetKillSwitchTakenDuringAShutdownStands) {
  enum class During { HeldAfterItsGeneration, HungUninstall };
  for (const During during : {During::HeldAfterItsGeneration, During::HungUninstall}) {
    for (const bool enabled : {true, false}) {
      const std::string what = std::string(during == During::HungUninstall ? "hung uninstall" : "held") +
                               (enabled ? ", switch on" : ", switch off");
      HeldRequest held;
      auto ops = ops_with_handshake();
      EngineHarness h(timings_with(held), ops);
      ASSERT_EQ(h.connect("a"), kOk);
      ASSERT_TRUE(h.eventually([&] { return h.last_state() == "connected:a"; })) << what;

      if (during == During::HungUninstall) {
        ops->uninstall_delay = 500ms;
      } else {
        held.arm();
      }
      auto shutdown = std::async(std::launch::async, [&] { return h.request(protocol::request::Shutdown{}); });
      if (during == During::HungUninstall) {
        ASSERT_TRUE(h.eventually([&] { return !h.ops->calls_starting("uninstall a").empty(); })) << what;
      } else {
        ASSERT_TRUE(held.wait_held()) << what;
      }
      ASSERT_EQ(h.request(protocol::request::SetKillSwitch{enabled}), kOk) << what;
      held.release();
      ASSERT_EQ(shutdown.get(), kOk) << what;

      EXPECT_EQ(h.status(), protocol::StatusSnapshot{}) << what;
      const std::string rule = enabled ? "killswitch+" : "killswitch-";
      EXPECT_TRUE(h.eventually([&] { return h.ops->calls_starting("killswitch").back() == rule; })) << what;
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(h.ops->calls_starting("killswitch").back(), rule) << what << ": " << ::testing::PrintToString(h.ops->calls());
      // The flag is as asked: a connect blocks all but its endpoint only with it on.
      ops->uninstall_delay = 0ms;
      ops->install_delay = 300ms;
      const auto before = h.ops->calls().size();
      ASSERT_EQ(h.connect("c", protocol::Flavor::Standard, "Endpoint = 192.0.2.9:51820\n"), kOk);
      ASSERT_TRUE(h.eventually([&] { return h.last_state() == "connected:c"; })) << what;
      auto calls = h.ops->calls();
      calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
      EXPECT_EQ(count_of(calls, "killswitch+ except 192.0.2.9") > 0, enabled)
          << what << ": " << ::testing::PrintToString(calls);
    }
  }
}

// set_kill_switch takes no generation: a connect of another client goes on and comes up.
TEST(EngineTwoClients, ASetKillSwitchDuringAConnectLeavesTheConnectToComeUp) {
  for (const bool held_connect : {true, false}) {
    HeldRequest held;
    auto ops = ops_with_handshake();
    if (!held_connect) ops->install_delay = 300ms;
    EngineHarness h(timings_with(held), ops);
    if (held_connect) held.arm();
    auto connect = std::async(std::launch::async, [&] { return h.connect("b"); });
    if (held_connect) {
      ASSERT_TRUE(held.wait_held());
    } else {
      ASSERT_TRUE(h.eventually([&] { return !h.ops->calls_starting("install b").empty(); }));
    }
    ASSERT_EQ(h.request(protocol::request::SetKillSwitch{true}), kOk);
    held.release();
    EXPECT_EQ(connect.get(), kOk);
    EXPECT_TRUE(h.eventually([&] { return h.last_state() == "connected:b"; })) << ::testing::PrintToString(h.states());
    EXPECT_TRUE(h.eventually([&] { return h.ops->calls_starting("killswitch").back() == "killswitch-"; }));
  }
}

}  // namespace
}  // namespace tessaline::tunneld::engine_testing
