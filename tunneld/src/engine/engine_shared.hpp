#pragma once
// The parts every task of the engine shares. Private to the engine.

#include <asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/engine.hpp"
#include "engine/kill_switch_owner.hpp"
#include "engine/sequencer.hpp"
#include "engine/status_cell.hpp"
#include "engine/task_control.hpp"
#include "engine/timings.hpp"
#include "engine/tunnel_ops.hpp"

namespace tessaline::tunneld {

// A connect answered before its steps ended (early_answer.cpp): the name and endpoint it was
// shown "connecting" for while no record holds them yet.
struct AnnouncedConnect {
  std::uint64_t generation = 0;
  std::string name;
  std::optional<std::string> endpoint;
};

// Guarded by Engine::Shared::state_mutex, which is never held across a suspension.
struct EngineState {
  std::optional<ActiveTunnel> active;
  std::optional<AnnouncedConnect> announced;
  std::optional<TaskHandle> supervisor;
  // The running DNS step, which a later request cancels.
  std::optional<TaskHandle> dns;
  // Watchdog reinstalls posted and not yet ended: meanwhile the tunnel's service is missing on
  // purpose, and the watchdog must not take that for a service that is gone.
  int reinstalls_underway = 0;
};

struct Engine::Shared {
  Shared(asio::any_io_executor ex, std::shared_ptr<TunnelOps> o, Timings t)
      : executor(ex), ops(std::move(o)), timings(std::move(t)), lifecycle(ex),
        kill_switch(ex, ops, timings.endpoint_lookup_limit, timings.kill_switch_retry) {}

  asio::any_io_executor executor;
  std::shared_ptr<TunnelOps> ops;
  Timings timings;
  StatusCell status;
  EventBroadcast events{kEventCapacity};
  Sequencer lifecycle;
  // Holds the kill-switch flag and is the only one that changes the rule.
  KillSwitchOwner kill_switch;

  // Each snapshot reaches a session once: from the publisher, or from the end for the final one.
  struct Published {
    std::uint64_t version = 0;
    std::optional<std::uint64_t> sequence;  // the event's number; none when nobody got it
  };
  std::mutex publish_mutex;
  std::optional<Published> published;  // guarded by publish_mutex

  std::mutex state_mutex;
  EngineState state;
  bool terminating = false;  // guarded by state_mutex: the process is ending
  bool kill_switch_left = false;  // guarded by state_mutex: the end could not remove the rule

  std::int64_t unix_now() const { return timings.unix_now(); }
};

// Tasks of the engine (engine_tasks.cpp).
asio::awaitable<void> supervise_connection(std::shared_ptr<Engine::Shared> shared, std::uint64_t generation,
                                           std::string name, protocol::Flavor flavor, std::string conf);
asio::awaitable<void> watchdog_reinstall(std::shared_ptr<Engine::Shared> shared, std::uint64_t generation,
                                         std::string name, protocol::Flavor flavor);
// The watcher is taken when the engine is created, with the state it saw then.
asio::awaitable<void> run_status_publisher(std::shared_ptr<Engine::Shared> shared,
                                           std::unique_ptr<StatusCell::Watcher> watcher,
                                           protocol::TunnelState last_state);
asio::awaitable<void> run_stats_sampler(std::shared_ptr<Engine::Shared> shared);
// Broadcasts the newest status unless the publisher already has, then ends the broadcast: every
// session has the final status queued, once, before its events end.
void publish_final_status(const std::shared_ptr<Engine::Shared>& shared);
// The wanted state of a shutdown: no rule until the next connect or set_kill_switch.
KillSwitchOwner::Change rule_released();
// A shutdown takes the rule away, unless a later request has come or a set_kill_switch was taken
// after `flag_requests` (the count when the shutdown began), and waits until that is done.
asio::awaitable<void> release_kill_switch(std::shared_ptr<Engine::Shared> shared, std::uint64_t generation,
                                          std::uint64_t flag_requests);
// With the flag on while the status says "connected", the rule blocks from now until the next
// state change or close_gap, leaving `endpoint` (the tunnel being set up) reachable; waits until
// the block is in force. In any other state the same is done for an endpoint given by host name,
// which the rule's owner then looks up first.
asio::awaitable<void> open_gap(std::shared_ptr<Engine::Shared> shared, std::uint64_t generation,
                               std::optional<std::string> endpoint);
void close_gap(const std::shared_ptr<Engine::Shared>& shared, std::uint64_t generation);
// With the flag on, a disconnect's teardown waits until the block is in force before it takes the
// tunnel down: one attempt, whose failure is logged and stops nothing.
asio::awaitable<void> block_before_teardown(std::shared_ptr<Engine::Shared> shared, std::uint64_t generation);

}  // namespace tessaline::tunneld
