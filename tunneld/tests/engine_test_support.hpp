#pragma once
// A recording double of the engine's outside work and a running engine to drive in tests.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"

namespace tessaline::tunneld::engine_testing {

using namespace std::chrono_literals;

inline std::string flavor_word(protocol::Flavor f) { return f == protocol::Flavor::Amnezia ? "amnezia" : "standard"; }

// A knob a test may turn while the engine's threads read it.
template <class T>
class Knob {
 public:
  Knob(T value) : value_(value) {}
  Knob& operator=(T value) {
    value_.store(value);
    return *this;
  }
  operator T() const { return value_.load(); }

 private:
  std::atomic<T> value_;
};

// A text knob a test may set or clear while the engine's threads read it.
class TextKnob {
 public:
  TextKnob& operator=(std::string value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    return *this;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

// Records every call as one line, e.g. "install tokyo standard", "route+ 192.0.2.1".
class RecordingOps final : public TunnelOps {
 public:
  // What peer_dump answers for a tunnel name; none by default.
  std::function<std::optional<wg::PeerStats>(const std::string&)> dump = [](const std::string&) {
    return std::optional<wg::PeerStats>{};
  };
  Knob<std::chrono::milliseconds> uninstall_delay{0ms};
  Knob<std::chrono::milliseconds> install_delay{0ms};
  Knob<std::chrono::milliseconds> dump_delay{0ms};
  Knob<std::chrono::milliseconds> resolve_delay{0ms};
  Knob<std::chrono::milliseconds> route_add_delay{0ms};
  // The machine's default gateway, which never gets a host route of its own.
  Ipv4 gateway = asio::ip::make_address_v4("192.168.1.1");
  std::optional<std::string> install_error;
  std::optional<std::string> uninstall_error;
  TextKnob kill_switch_error;
  TextKnob kill_switch_remove_error;
  std::optional<std::string> route_add_error;
  // Whether the tunnel was still the active one when each DNS step ended.
  std::vector<bool> dns_still_active() const {
    std::lock_guard lock(mutex_);
    return dns_still_active_;
  }
  Knob<std::chrono::milliseconds> dns_delay{0ms};
  Knob<std::chrono::milliseconds> dns_removal_delay{0ms};
  std::optional<std::string> dns_removal_error;  // the removal's tool fails with it
  std::map<std::string, std::string> resolves;  // host -> IPv4 text
  // What the kill switch's look-up finds for a host (else a literal as written); how long it takes.
  std::map<std::string, std::vector<std::string>> endpoint_addresses;
  Knob<std::chrono::milliseconds> lookup_delay{0ms};
  // The machine's DNS servers, or why they cannot be had.
  std::vector<std::string> machine_dns{"192.0.2.53"};
  std::optional<std::string> machine_dns_error;
  // How long adding the kill-switch rule takes (a removal and an addition), and removing it.
  Knob<std::chrono::milliseconds> kill_switch_add_delay{0ms};
  Knob<std::chrono::milliseconds> kill_switch_remove_delay{0ms};
  // How the rule on the machine changed: "block" or "open", when each change ended, with the call's
  // annotation ("" without one). A removal that was ended before its end changed nothing.
  struct RuleChange {
    std::string change;
    std::chrono::steady_clock::time_point at;
    std::string annotation;
  };
  std::vector<RuleChange> rule_changes() const {
    std::lock_guard lock(mutex_);
    return rule_changes_;
  }
  // Tunnels whose service the service manager has not, or has not running.
  std::function<bool(const std::string&)> service_down = [](const std::string&) { return false; };
  void forget_confs() {
    std::lock_guard lock(mutex_);
    written_confs.clear();
  }
  std::map<std::string, std::string> written_confs;
  // Called with each call's line before it is recorded; tests use it to look at the status then.
  // Set while the engine runs, so it is guarded like the calls.
  void set_annotate(std::function<std::string()> annotate) {
    std::lock_guard lock(mutex_);
    annotate_ = std::move(annotate);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> calls_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& call : calls()) {
      if (call.starts_with(prefix)) out.push_back(call.substr(0, call.find(" @")));
    }
    return out;
  }

  asio::awaitable<Result<void>> install_tunnel(std::string name, protocol::Flavor flavor, std::string conf) override;
  asio::awaitable<Result<void>> uninstall_tunnel(std::string name, protocol::Flavor flavor) override;
  asio::awaitable<std::optional<wg::PeerStats>> peer_dump(std::string name, protocol::Flavor flavor) override;
  asio::awaitable<bool> tunnel_service_down(std::string name, protocol::Flavor flavor) override;
  Result<std::string> read_tunnel_conf(std::string name) override;
  asio::awaitable<std::optional<Ipv4>> resolve_ipv4(std::string host) override;
  asio::awaitable<routes::HostRouteResult> add_endpoint_route(Ipv4 address) override;
  asio::awaitable<void> remove_endpoint_route(routes::HostRoute route) override;
  asio::awaitable<Result<void>> apply_dns(std::string name, std::function<bool()> still_active) override;
  asio::awaitable<void> clear_nrpt_rules() override;
  asio::awaitable<Result<void>> remove_dns_rule(std::string name) override;
  asio::awaitable<std::vector<asio::ip::address>> resolve_endpoint(std::string host) override;
  asio::awaitable<Result<std::vector<asio::ip::address>>> machine_dns_servers() override;
  asio::awaitable<Result<void>> enable_kill_switch(killswitch::Opening opening) override;
  asio::awaitable<Result<void>> disable_kill_switch() override;

 private:
  void record(std::string call);
  void record_rule_change(std::string change);
  static asio::awaitable<void> sleep(std::chrono::milliseconds d);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<bool> dns_still_active_;
  std::vector<RuleChange> rule_changes_;
  std::function<std::string()> annotate_;
};

// Short timings so the supervisor's rounds take milliseconds.
inline Timings fast_timings() {
  Timings t;
  t.handshake_poll = 10ms;
  t.handshake_deadline = 200ms;
  t.watchdog_period = 20ms;
  t.reinstall_pause = 1ms;
  t.stats_period = 1h;  // the sampler stays out of the way unless a test wants it
  t.kill_switch_retry = 20ms;
  return t;
}

inline std::string state_word(protocol::TunnelState s) {
  switch (s) {
    case protocol::TunnelState::Disconnected:
      return "disconnected";
    case protocol::TunnelState::Connecting:
      return "connecting";
    case protocol::TunnelState::Connected:
      return "connected";
    case protocol::TunnelState::Reconnecting:
      return "reconnecting";
    case protocol::TunnelState::Disconnecting:
      return "disconnecting";
    case protocol::TunnelState::Failed:
      return "failed";
  }
  return "?";
}

// An engine on a two-thread runtime, with one subscriber that collects every event.
class EngineHarness {
 public:
  explicit EngineHarness(Timings timings = fast_timings(),
                         std::shared_ptr<RecordingOps> ops = std::make_shared<RecordingOps>());
  ~EngineHarness();

  protocol::Response request(protocol::Request r);
  // The answer, or none when it did not come within the limit.
  std::optional<protocol::Response> request_within(protocol::Request r, std::chrono::milliseconds limit);
  protocol::Response connect(std::string name, protocol::Flavor flavor = protocol::Flavor::Standard,
                             std::string conf = "[Interface]\n", std::optional<std::string> panel = std::nullopt) {
    return request(
        protocol::request::Connect{protocol::TunnelConfig{flavor, std::move(name), std::move(conf), std::move(panel)}});
  }
  protocol::Response disconnect() { return request(protocol::request::Disconnect{}); }
  bool terminate(std::chrono::milliseconds limit);
  // Another subscriber that collects every event from now on; its number for states() and events().
  std::size_t add_subscriber();
  // True once the subscriber has seen the broadcast closed.
  bool events_closed(std::size_t subscriber = 0) const {
    std::lock_guard lock(mutex_);
    return closed_[subscriber];
  }
  protocol::StatusSnapshot status() { return engine_.status(); }

  // State changes seen by the subscriber, as "state:active" words.
  std::vector<std::string> states(std::size_t subscriber = 0) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_[subscriber]) {
      if (const auto* s = std::get_if<protocol::event::StateChanged>(&e)) {
        out.push_back(state_word(s->snapshot.state) + ":" + s->snapshot.active.value_or("-"));
      }
    }
    return out;
  }
  // The newest state change seen, or "" before the first.
  std::string last_state() const {
    const auto all = states();
    return all.empty() ? std::string() : all.back();
  }
  std::vector<protocol::Event> events() const {
    std::lock_guard lock(mutex_);
    return events_[0];
  }

  // Waits up to `limit` for the condition; the limit only matters on a slow, loaded machine.
  bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (condition()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return condition();
  }
  bool settles_in(protocol::TunnelState state) const {
    return eventually([&] { return engine_.status().state == state; });
  }

  std::shared_ptr<RecordingOps> ops;
  Engine& engine() { return engine_; }

  // Makes every recorded call carry the status at that moment, e.g. "uninstall a standard @connected:a".
  void annotate_calls_with_status() {
    ops->set_annotate([this] {
      const auto s = engine_.status();
      return state_word(s.state) + ":" + s.active.value_or("-");
    });
  }

 private:
  asio::awaitable<void> collect(std::shared_ptr<EventReceiver> receiver, std::size_t index);

  asio::io_context io_;
  Engine engine_;
  mutable std::mutex mutex_;
  std::vector<std::vector<protocol::Event>> events_;  // per subscriber
  std::vector<bool> closed_;
  std::vector<std::thread> threads_;
};

inline wg::PeerStats handshake_at(std::int64_t t, std::uint64_t rx = 0, std::uint64_t tx = 0) { return {t, rx, tx}; }

}  // namespace tessaline::tunneld::engine_testing
