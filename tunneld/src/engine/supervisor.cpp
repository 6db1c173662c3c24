// The connect supervisor, its handshake watchdog and the watchdog's reinstall.
#include <asio/steady_timer.hpp>
#include <mutex>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/engine_shared.hpp"
#include "engine/names.hpp"
#include "engine/periodic_timer.hpp"
#include "log/log.hpp"

namespace tessaline::tunneld {
namespace {

using protocol::StatusSnapshot;
using protocol::TunnelState;
using SharedPtr = std::shared_ptr<Engine::Shared>;

// A cancelled read ends the tool's process before the supervisor ends (the process runner kills
// and reaps it), so a teardown never runs beside it. Every cancellation follows a new generation,
// which the supervisor checks after each outside step.
asio::awaitable<std::optional<std::int64_t>> read_handshake(const SharedPtr& shared, const std::string& name,
                                                            protocol::Flavor flavor) {
  const auto stats = co_await shared->ops->peer_dump(name, flavor);
  if (!stats) co_return std::nullopt;
  co_return stats->latest_handshake;
}

bool mark_failed(const SharedPtr& shared, std::uint64_t generation, const std::string& name) {
  return shared->status.set_if_current(generation,
                                       StatusSnapshot{TunnelState::Failed, name, shared->unix_now(), std::nullopt});
}

// Built outside the coroutine below: GCC 12 mishandles capturing lambdas inside coroutines.
std::function<bool()> still_current(const SharedPtr& shared, std::uint64_t generation) {
  return [shared, generation] { return shared->status.is_current(generation); };
}

asio::awaitable<void> force_dns(SharedPtr shared, std::uint64_t generation, std::string name) {
  if (!shared->status.is_current(generation)) co_return;
  if (auto applied = co_await shared->ops->apply_dns(name, still_current(shared, generation)); !applied) {
    logging::log_event(logging::Level::Warn, logging::kEngineTarget, "post-connect DNS apply failed",
                       {logging::text("name", name), logging::text("error", applied.error().message)});
  }
}

TaskHandle spawn_dns(const SharedPtr& shared, std::uint64_t generation, const std::string& name) {
  return TaskHandle::spawn(shared->executor, [=] { return force_dns(shared, generation, name); });
}

asio::awaitable<void> remove_name_rule(SharedPtr shared, std::uint64_t generation, std::string name) {
  if (!shared->status.is_current(generation)) co_return;
  const auto removed = co_await shared->ops->remove_dns_rule(name);
  // A later request cancelled the removal (its tool was ended) and decides now.
  if (!shared->status.is_current(generation)) co_return;
  if (!removed) {
    // Look-ups may still go to the dead tunnel's servers: the next request removes the rule again.
    logging::log_event(logging::Level::Error, logging::kEngineTarget,
                       "name-resolution rule of the failed tunnel not removed",
                       {logging::text("name", name), logging::text("error", removed.error().message)});
    co_return;
  }
  logging::log_event(logging::Level::Info, logging::kEngineTarget,
                     "name-resolution rule of the failed tunnel removed", {logging::text("name", name)});
}

TaskHandle spawn_rule_removal(const SharedPtr& shared, std::uint64_t generation, const std::string& name) {
  return TaskHandle::spawn(shared->executor, [=] { return remove_name_rule(shared, generation, name); });
}

using SpawnRuleTask = TaskHandle (*)(const SharedPtr&, std::uint64_t, const std::string&);

// A long list of servers or a slow tool must not hold the requests queued behind it: the step runs
// as a task that the next connect, disconnect or shutdown cancels (its tool is ended with it).
asio::awaitable<void> name_rule_step(SharedPtr shared, std::uint64_t generation, std::string name,
                                     SpawnRuleTask spawn) {
  if (!shared->status.is_current(generation)) co_return;
  auto task = spawn(shared, generation, name);
  {
    std::lock_guard lock(shared->state_mutex);
    shared->state.dns = task;
  }
  // A request that came before the handle was stored could not cancel it.
  if (!shared->status.is_current(generation)) task.abort();
  co_await task.join();
  std::lock_guard lock(shared->state_mutex);
  shared->state.dns.reset();
}

asio::awaitable<void> dns_step(SharedPtr shared, std::uint64_t generation, std::string name) {
  co_await name_rule_step(shared, generation, name, spawn_dns);
}

// Forcing DNS is a step of the life cycle too, so a later teardown cannot run beside it.
void post_dns_forcing(const SharedPtr& shared, std::uint64_t generation, const std::string& name) {
  shared->lifecycle.post([shared, generation, name] { return dns_step(shared, generation, name); });
}

// The rule of a tunnel whose service has ended sends every look-up of the machine to servers that
// are only reached through that tunnel. It goes as a step of the life cycle: after a DNS step still
// forcing it (asked to stop now), and never after a later request, whose own rule it could remove.
void post_rule_removal(const SharedPtr& shared, std::uint64_t generation, const std::string& name) {
  {
    // Only while no later request came: a DNS step stored then would be of its tunnel.
    std::lock_guard lock(shared->state_mutex);
    if (shared->state.dns && shared->status.is_current(generation)) shared->state.dns->abort();
  }
  shared->lifecycle.post(
      [shared, generation, name] { return name_rule_step(shared, generation, name, spawn_rule_removal); });
}

std::optional<std::string> endpoint_of_active(const SharedPtr& shared, const std::string& name) {
  std::lock_guard lock(shared->state_mutex);
  const auto& active = shared->state.active;
  if (!active || active->name != name) return std::nullopt;
  return active->endpoint;
}

bool reinstall_underway(const SharedPtr& shared) {
  std::lock_guard lock(shared->state_mutex);
  return shared->state.reinstalls_underway > 0;
}

void post_reinstall(const SharedPtr& shared, std::uint64_t generation, const std::string& name,
                    protocol::Flavor flavor) {
  {
    std::lock_guard lock(shared->state_mutex);
    ++shared->state.reinstalls_underway;
  }
  shared->lifecycle.post(
      [shared, generation, name, flavor] { return watchdog_reinstall(shared, generation, name, flavor); });
}

// Whether the tunnel's service is not running, in which case the tunnel is marked "failed" (or
// a later request came meanwhile): either way the supervisor ends.
asio::awaitable<bool> ended_for_service_down(SharedPtr shared, std::uint64_t generation, std::string name,
                                             protocol::Flavor flavor) {
  const bool down = co_await shared->ops->tunnel_service_down(name, flavor);
  if (!shared->status.is_current(generation)) co_return true;
  // During a watchdog reinstall the service is missing on purpose.
  if (!down || reinstall_underway(shared)) co_return false;
  logging::log_event(logging::Level::Warn, logging::kEngineTarget, "tunnel service not running; marking Failed",
                     {logging::text("name", name)});
  if (mark_failed(shared, generation, name)) post_rule_removal(shared, generation, name);
  co_return true;
}

}  // namespace

asio::awaitable<void> supervise_connection(SharedPtr shared, std::uint64_t generation, std::string name,
                                           protocol::Flavor flavor, std::string conf) {
  // A disconnect, shutdown or later connect cancels a running install: the tool is ended, and
  // the teardown that waits for this task removes whatever it had set up.
  const auto installed = co_await shared->ops->install_tunnel(name, flavor, conf);
  if (!shared->status.is_current(generation)) co_return;
  if (!installed) {
    logging::log_event(logging::Level::Error, logging::kEngineTarget, "tunnel install failed",
                       {logging::text("name", name), logging::display("flavor", flavor_name(flavor)),
                        logging::text("error", installed.error().message)});
    mark_failed(shared, generation, name);
    co_return;
  }
  logging::log_event(logging::Level::Info, logging::kEngineTarget, "tunnel installed; awaiting handshake",
                     {logging::text("name", name), logging::display("flavor", flavor_name(flavor))});

  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + shared->timings.handshake_deadline;
  PeriodicTimer poll(executor, shared->timings.handshake_poll);
  std::int64_t handshake = 0;
  while (true) {
    co_await poll.tick();
    const auto read = co_await read_handshake(shared, name, flavor);
    if (!shared->status.is_current(generation)) co_return;
    if (read && *read > 0) {
      handshake = *read;
      break;
    }
    // Asked only when no handshake was read, so a tunnel coming up costs no query at each poll:
    // a service that has ended will never shake hands, and waiting out the deadline tells nobody.
    if (co_await ended_for_service_down(shared, generation, name, flavor)) co_return;
    if (std::chrono::steady_clock::now() > deadline) {
      logging::log_event(logging::Level::Warn, logging::kEngineTarget, "no handshake within deadline; marking Failed",
                         {logging::text("name", name)});
      mark_failed(shared, generation, name);
      co_return;
    }
  }

  logging::log_event(logging::Level::Info, logging::kEngineTarget, "handshake established",
                     {logging::text("name", name), logging::signed_number("hs", handshake)});
  if (!shared->status.set_if_current(generation,
                                     StatusSnapshot{TunnelState::Connected, name, shared->unix_now(), handshake})) {
    co_return;
  }
  post_dns_forcing(shared, generation, name);

  PeriodicTimer watchdog(executor, shared->timings.watchdog_period);
  co_await watchdog.tick();
  std::int64_t last_forced_reinstall = 0;
  while (true) {
    co_await watchdog.tick();
    const auto read = co_await read_handshake(shared, name, flavor);
    if (!shared->status.is_current(generation)) co_return;
    if (!read) {
      // A read can fail for a moment; a tunnel whose service is not running is down for good,
      // and must not go on showing "connected" while traffic leaves outside it.
      if (co_await ended_for_service_down(shared, generation, name, flavor)) co_return;
    } else {
      const StatusSnapshot current = shared->status.get();
      if (!current.active || *current.active != name) co_return;
      // 0 means no handshake since the tunnel (re)started: the last one seen still stands.
      if (*read > 0) handshake = *read;
      // A reinstalled tunnel that made its handshake carries the traffic again.
      if (*read > 0 && !reinstall_underway(shared)) close_gap(shared, generation);
      if (!shared->status.set_if_current(generation,
                                         StatusSnapshot{current.state, name, current.since_unix, handshake})) {
        co_return;
      }
    }
    // Judged on the last handshake seen, so a tunnel that cannot be read is still reinstalled.
    const std::int64_t now = shared->unix_now();
    const std::int64_t age = now - handshake;
    if (age > shared->timings.stale_after_seconds &&
        now - last_forced_reinstall > shared->timings.reinstall_gap_seconds) {
      logging::log_event(logging::Level::Warn, logging::kEngineTarget,
                         "stale handshake \u2014 forcing tunnel reinstall",
                         {logging::text("name", name), logging::signed_number("age", age)});
      last_forced_reinstall = now;
      post_reinstall(shared, generation, name, flavor);
    }
  }
}

asio::awaitable<void> watchdog_reinstall(SharedPtr shared, std::uint64_t generation, std::string name,
                                         protocol::Flavor flavor) {
  struct Ended {
    SharedPtr shared;
    ~Ended() {
      std::lock_guard lock(shared->state_mutex);
      --shared->state.reinstalls_underway;
    }
  } ended{shared};
  // A request that came after the watchdog's decision owns the tunnel now.
  if (!shared->status.is_current(generation)) co_return;
  const auto conf = shared->ops->read_tunnel_conf(name);
  if (!conf) {
    logging::log_event(logging::Level::Warn, logging::kEngineTarget, "watchdog reinstall failed",
                       {logging::text("name", name), logging::text("error", conf.error().message)});
    co_return;
  }
  // The status still says "connected" while the tunnel is gone: the kill switch blocks meanwhile.
  co_await open_gap(shared, generation, endpoint_of_active(shared, name));
  (void)co_await shared->ops->uninstall_tunnel(name, flavor);
  asio::steady_timer pause(co_await asio::this_coro::executor, shared->timings.reinstall_pause);
  co_await pause.async_wait(asio::use_awaitable);
  if (!shared->status.is_current(generation)) co_return;
  // The gap stays until the new tunnel's first handshake (the watchdog sees it): a tunnel that
  // is installed may not yet carry its routes, and one that failed carries nothing.
  const auto installed = co_await shared->ops->install_tunnel(name, flavor, *conf);
  if (!installed) {
    logging::log_event(logging::Level::Warn, logging::kEngineTarget, "watchdog reinstall failed",
                       {logging::text("name", name), logging::text("error", installed.error().message)});
    co_return;
  }
  logging::log_event(logging::Level::Info, logging::kEngineTarget, "watchdog reinstall complete",
                     {logging::text("name", name)});
  // The uninstall took the tunnel's name-resolution rule with it.
  co_await dns_step(shared, generation, name);
}

}  // namespace tessaline::tunneld
