// The engine's tasks for the life of the process: the status publisher and the traffic sampler.
#include <asio/this_coro.hpp>

#include "engine/engine_shared.hpp"
#include "engine/names.hpp"
#include "engine/periodic_timer.hpp"
#include "log/log.hpp"

namespace tessaline::tunneld {

using SharedPtr = std::shared_ptr<Engine::Shared>;

namespace {

// While a tunnel is being set up, its endpoint stays reachable: the rule would block the handshake.
asio::awaitable<std::optional<Ipv4>> endpoint_to_leave_open(SharedPtr shared, protocol::TunnelState state) {
  if (state != protocol::TunnelState::Connecting && state != protocol::TunnelState::Reconnecting) {
    co_return std::nullopt;
  }
  const auto name = shared->status.get().active;
  std::optional<ActiveTunnel> active;
  {
    std::lock_guard lock(shared->state_mutex);
    active = shared->state.active;
  }
  if (!active || !name || active->name != *name) co_return std::nullopt;
  if (active->endpoint_route) co_return active->endpoint_route;
  if (!active->endpoint_host) co_return std::nullopt;
  co_return co_await shared->ops->resolve_ipv4(*active->endpoint_host);
}

}  // namespace

asio::awaitable<Result<void>> reconcile_kill_switch(SharedPtr shared) {
  bool enabled = false;
  {
    std::lock_guard lock(shared->state_mutex);
    enabled = shared->state.kill_switch;
  }
  const protocol::TunnelState state = shared->status.get().state;
  if (enabled && state != protocol::TunnelState::Connected) {
    const auto endpoint = co_await endpoint_to_leave_open(shared, state);
    co_return co_await shared->ops->enable_kill_switch(endpoint);
  }
  co_await shared->ops->disable_kill_switch();
  co_return Result<void>{};
}

asio::awaitable<void> run_status_publisher(SharedPtr shared, std::unique_ptr<StatusCell::Watcher> watcher,
                                           protocol::TunnelState last_state) {
  while (co_await watcher->changed()) {
    // The newest snapshot; writes between two wakes are not seen separately.
    const protocol::StatusSnapshot snapshot = watcher->current_and_mark();
    shared->events.send(protocol::event::StateChanged{snapshot});
    if (snapshot.state == last_state) continue;
    last_state = snapshot.state;
    if (auto reconciled = co_await reconcile_kill_switch(shared); !reconciled) {
      logging::log_event(logging::Level::Warn, logging::kEngineTarget, "kill switch reconcile failed",
                         {logging::text("error", reconciled.error().message)});
    }
  }
}

asio::awaitable<void> run_stats_sampler(SharedPtr shared) {
  PeriodicTimer timer(co_await asio::this_coro::executor, shared->timings.stats_period);
  while (true) {
    co_await timer.tick();
    const protocol::StatusSnapshot current = shared->status.get();
    if (current.state != protocol::TunnelState::Connected || !current.active) continue;
    std::optional<protocol::Flavor> flavor;
    {
      std::lock_guard lock(shared->state_mutex);
      if (shared->state.active && shared->state.active->name == *current.active) flavor = shared->state.active->flavor;
    }
    // Without the tunnel's record (a connect or teardown is under way) there is nothing to read.
    if (!flavor) continue;
    const std::string& name = *current.active;
    const auto stats = co_await shared->ops->peer_dump(name, *flavor);
    if (!stats) {
      logging::log_event(logging::Level::Warn, logging::kEngineTarget, "peer_dump returned None (wg/awg show failed?)",
                         {logging::text("name", name), logging::display("flavor", flavor_name(*flavor))});
      continue;
    }
    const std::size_t subscribers = shared->events.receiver_count();
    const bool send_ok =
        shared->events.send(protocol::event::Stats{stats->rx_bytes, stats->tx_bytes, std::nullopt}) > 0;
    logging::log_event(
        logging::Level::Info, logging::kEngineTarget, "stats sample",
        {logging::text("name", name), logging::display("flavor", flavor_name(*flavor)),
         logging::number("rx", stats->rx_bytes), logging::number("tx", stats->tx_bytes),
         logging::number("subscribers", subscribers), logging::display("send_ok", send_ok ? "true" : "false")});
  }
}

}  // namespace tessaline::tunneld
