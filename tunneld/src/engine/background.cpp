// The engine's tasks for the life of the process: the status publisher and the traffic sampler.
#include <asio/this_coro.hpp>

#include "engine/early_answer.hpp"
#include "engine/engine_shared.hpp"
#include "engine/names.hpp"
#include "engine/periodic_timer.hpp"
#include "log/log.hpp"

namespace tessaline::tunneld {

using SharedPtr = std::shared_ptr<Engine::Shared>;

namespace {

// The endpoint host of the tunnel the snapshot names, while it is being set up.
std::optional<std::string> endpoint_being_set_up(const SharedPtr& shared, const protocol::StatusSnapshot& snapshot) {
  if (snapshot.state != protocol::TunnelState::Connecting && snapshot.state != protocol::TunnelState::Reconnecting) {
    return std::nullopt;
  }
  std::lock_guard lock(shared->state_mutex);
  if (!snapshot.active) return std::nullopt;
  // A connect answered early is shown "connecting" before its record holds the name.
  if (auto announced = announced_endpoint(*shared, *snapshot.active)) return *announced;
  const auto& active = shared->state.active;
  if (!active || active->name != *snapshot.active) return std::nullopt;
  return active->endpoint;
}

// Changes are built outside the coroutines: GCC 12 mishandles capturing lambdas inside them.
// A state written after a gap opened ends it.
KillSwitchOwner::Change tunnel_changed(protocol::TunnelState state, std::optional<std::string> endpoint,
                                       std::uint64_t status_version) {
  return [state, endpoint = std::move(endpoint), status_version](WantedRule& wanted) {
    wanted.state = state;
    wanted.endpoint = endpoint;
    if (wanted.gap && wanted.gap->status_version < status_version) wanted.gap.reset();
  };
}

KillSwitchOwner::Change gap_opened(std::uint64_t generation, std::uint64_t status_version,
                                   std::optional<std::string> endpoint) {
  return [=](WantedRule& wanted) {
    if (wanted.enabled) wanted.gap = Gap{generation, status_version, endpoint};
  };
}

KillSwitchOwner::Change gap_closed(std::uint64_t generation) {
  return [generation](WantedRule& wanted) {
    if (wanted.gap && wanted.gap->generation == generation) wanted.gap.reset();
  };
}

// Sends the snapshot unless one as new or newer went out already.
void publish(const SharedPtr& shared, protocol::StatusSnapshot snapshot, std::uint64_t version) {
  std::lock_guard lock(shared->publish_mutex);
  if (shared->published && shared->published->version >= version) return;
  shared->published = Engine::Shared::Published{
      version, shared->events.send_numbered(protocol::event::StateChanged{std::move(snapshot)})};
}

KillSwitchOwner::Change released_unless_overtaken(const StatusCell& status, std::uint64_t generation,
                                                  std::uint64_t flag_requests) {
  return [&status, generation, flag_requests](WantedRule& wanted) {
    if (status.is_current(generation) && wanted.flag_requests == flag_requests) wanted.released = true;
  };
}

}  // namespace

void publish_final_status(const SharedPtr& shared) {
  std::lock_guard lock(shared->publish_mutex);
  // Read under the lock, so the publisher cannot have sent a newer one meanwhile.
  auto [snapshot, version] = shared->status.get_with_version();
  protocol::Event final_state = protocol::event::StateChanged{std::move(snapshot)};
  const auto& published = shared->published;
  if (published && published->version == version && published->sequence) {
    // Sessions that began after it went out have not had it yet.
    shared->events.send_to_later(std::move(final_state), *published->sequence);
  } else {
    shared->events.send(std::move(final_state));
  }
  shared->published = Engine::Shared::Published{version, std::nullopt};
  shared->events.close();
}

KillSwitchOwner::Change rule_released() {
  return [](WantedRule& wanted) { wanted.released = true; };
}

asio::awaitable<void> release_kill_switch(SharedPtr shared, std::uint64_t generation, std::uint64_t flag_requests) {
  // A request that came after the shutdown (a connect answered while the shutdown's steps hung, a
  // set_kill_switch of another client) decides: the rule it wants is not taken away behind it.
  const auto ticket =
      shared->kill_switch.want(released_unless_overtaken(shared->status, generation, flag_requests));
  if (!ticket) co_return;
  // A hung tool holds the shutdown's answer no longer than one call; the owner goes on with it.
  if (const auto released = co_await shared->kill_switch.settled(*ticket, shared->timings.kill_switch_wait);
      !released) {
    logging::log_event(logging::Level::Warn, logging::kEngineTarget, "kill-switch release on shutdown not done",
                       {logging::text("error", released.error().message)});
  }
}

asio::awaitable<void> open_gap(SharedPtr shared, std::uint64_t generation, std::optional<std::string> endpoint) {
  // With the flag off there is nothing to block. Any state but "connected" blocks by itself; there
  // only a host name is handed over now, so that it is looked up, under the block, before the
  // connect needs its address.
  if (!shared->kill_switch.wanted().enabled) co_return;
  if (shared->status.get().state != protocol::TunnelState::Connected && !(endpoint && names_a_host(*endpoint))) {
    co_return;
  }
  const auto ticket = shared->kill_switch.want(gap_opened(generation, shared->status.version(), std::move(endpoint)));
  if (ticket && blocks(shared->kill_switch.wanted())) (void)co_await shared->kill_switch.settled(*ticket);
}

asio::awaitable<void> block_before_teardown(SharedPtr shared, std::uint64_t generation) {
  // The status says "disconnecting", which blocks by itself once the publisher has handed it over;
  // until then the gap holds the block. A block already asked for is waited for as it is, so a
  // slow tool is not run twice for it.
  const auto ticket = shared->kill_switch.want_block(gap_opened(generation, shared->status.version(), std::nullopt));
  if (!ticket) co_return;
  // A hung tool holds the teardown no longer than one call (not an addition and the removal of
  // what it left, each to its limit).
  if (const auto applied = co_await shared->kill_switch.settled(*ticket, shared->timings.kill_switch_wait); !applied) {
    logging::log_event(logging::Level::Warn, logging::kEngineTarget, "kill-switch block before the teardown failed",
                       {logging::text("error", applied.error().message)});
  }
}

void close_gap(const SharedPtr& shared, std::uint64_t generation) {
  if (shared->kill_switch.wanted().gap) shared->kill_switch.want(gap_closed(generation));
}

asio::awaitable<void> run_status_publisher(SharedPtr shared, std::unique_ptr<StatusCell::Watcher> watcher,
                                           protocol::TunnelState last_state) {
  std::optional<std::string> last_active;
  std::optional<std::string> last_endpoint;
  while (co_await watcher->changed()) {
    // The newest snapshot; writes between two wakes are not seen separately.
    const protocol::StatusSnapshot snapshot = watcher->current_and_mark();
    publish(shared, snapshot, watcher->seen_version());
    // A refresh that keeps the state, the tunnel and its endpoint changes nothing for the rule.
    auto endpoint = endpoint_being_set_up(shared, snapshot);
    if (snapshot.state == last_state && snapshot.active == last_active && endpoint == last_endpoint) continue;
    last_state = snapshot.state;
    last_active = snapshot.active;
    last_endpoint = endpoint;
    // Only handed to the rule's owner: the publisher never waits for the rule.
    shared->kill_switch.want(tunnel_changed(snapshot.state, std::move(endpoint), watcher->seen_version()));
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
