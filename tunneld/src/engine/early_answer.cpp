#include "engine/early_answer.hpp"

#include <mutex>

#include "log/log.hpp"

namespace tessaline::tunneld {
namespace {

using SharedPtr = std::shared_ptr<Engine::Shared>;

// A rule that an earlier shutdown took away follows the tunnel again, as when the step writes
// "connecting"; applied at once, and only while no later request has come (whose own steps decide).
KillSwitchOwner::Change back_in_force_unless_overtaken(const StatusCell& status, std::uint64_t generation) {
  return [&status, generation](WantedRule& wanted) {
    if (status.is_current(generation)) wanted.released = false;
  };
}

// Unless the connect's step has written a state of its own, "connecting" is written now, on the
// connect's generation. The announced endpoint goes in first: the status publisher hands it to the
// rule's owner with that state, so the block leaves it open and what was found for its host stays.
void announce(const SharedPtr& shared, AnnouncedConnect connect) {
  const std::uint64_t generation = connect.generation;
  protocol::StatusSnapshot connecting{protocol::TunnelState::Connecting, connect.name, shared->unix_now(),
                                      std::nullopt};
  {
    std::lock_guard lock(shared->state_mutex);
    shared->state.announced = std::move(connect);
  }
  if (shared->status.set_if_first_of(generation, std::move(connecting))) {
    if (shared->kill_switch.wanted().released) {
      shared->kill_switch.want(back_in_force_unless_overtaken(shared->status, generation));
    }
    return;
  }
  std::lock_guard lock(shared->state_mutex);
  if (shared->state.announced && shared->state.announced->generation == generation) shared->state.announced.reset();
}

}  // namespace

asio::awaitable<bool> run_connect_steps(SharedPtr shared, Sequencer::Job steps, AnnouncedConnect connect) {
  // Hung outside tools must not hold the answer past the client's wait, nor the client's next
  // request: the steps go on in their turn, and the client learns their outcome from the status.
  const auto limit = shared->timings.connect_answer_limit;
  const bool ended = co_await shared->lifecycle.run_within(std::move(steps), limit);
  if (ended) co_return true;
  logging::log_event(logging::Level::Warn, logging::kEngineTarget, "connect answered before its steps ended",
                     {logging::number("limit_ms", static_cast<std::uint64_t>(limit.count()))});
  announce(shared, std::move(connect));
  co_return false;
}

std::optional<std::optional<std::string>> announced_endpoint(const Engine::Shared& shared, const std::string& name) {
  const auto& announced = shared.state.announced;
  if (!announced || announced->name != name || !shared.status.is_current(announced->generation)) return std::nullopt;
  return announced->endpoint;
}

}  // namespace tessaline::tunneld
