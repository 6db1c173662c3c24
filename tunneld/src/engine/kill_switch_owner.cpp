#include "engine/kill_switch_owner.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/waker.hpp"
#include "log/log.hpp"

namespace tessaline::tunneld {

struct KillSwitchOwner::State {
  State(asio::any_io_executor ex, std::shared_ptr<TunnelOps> o, std::chrono::milliseconds limit)
      : executor(std::move(ex)), ops(std::move(o)), lookup_limit(limit) {}

  asio::any_io_executor executor;
  std::shared_ptr<TunnelOps> ops;
  std::chrono::milliseconds lookup_limit;

  mutable std::mutex mutex;
  WantedRule wanted;
  std::uint64_t version = 0;  // of `wanted`
  std::uint64_t applied = 0;  // the newest version the rule was made from
  Result<void> outcome;       // of the step that made it
  bool applying = false;
  bool finished = false;
  // Woken by the next change while a step waits for its look-up: the look-up is then dropped.
  std::shared_ptr<Waker> newer;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Waker>>> waiting;
};

namespace {

using StatePtr = std::shared_ptr<KillSwitchOwner::State>;

std::optional<std::string> endpoint_to_leave_open(const WantedRule& wanted) {
  const bool setting_up = wanted.state == protocol::TunnelState::Connecting ||
                          wanted.state == protocol::TunnelState::Reconnecting;
  if (!setting_up || !wanted.endpoint || wanted.endpoint->empty()) return std::nullopt;
  return wanted.endpoint;
}

bool newer_wanted(const StatePtr& state, std::uint64_t version) {
  std::lock_guard lock(state->mutex);
  return state->version != version;
}

// A look-up that does not answer in time leaves nothing open: the rule then blocks all.
asio::awaitable<std::vector<asio::ip::address>> look_up(StatePtr state, std::string host,
                                                         std::shared_ptr<Waker> newer) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, state->lookup_limit);
  auto first =
      co_await (state->ops->resolve_endpoint(host) || limit.async_wait(asio::use_awaitable) || newer->wait());
  if (first.index() == 2) co_return std::vector<asio::ip::address>{};  // the caller sees the newer state
  if (first.index() == 1) {
    logging::log_event(logging::Level::Warn, logging::kKillSwitchTarget, "endpoint look-up timed out; blocking all",
                       {logging::text("host", host),
                        logging::number("limit_ms", static_cast<std::uint64_t>(state->lookup_limit.count()))});
    co_return std::vector<asio::ip::address>{};
  }
  auto addresses = std::get<0>(std::move(first));
  if (addresses.empty()) {
    logging::log_event(logging::Level::Warn, logging::kKillSwitchTarget, "endpoint not resolved; blocking all",
                       {logging::text("host", host)});
  }
  co_return addresses;
}

// One step: the rule as the wanted state asks. Empty when a newer wanted state came meanwhile.
asio::awaitable<std::optional<Result<void>>> apply(StatePtr state, WantedRule wanted, std::uint64_t version,
                                                   std::shared_ptr<Waker> newer) {
  if (!blocks(wanted)) {
    co_await state->ops->disable_kill_switch();
    co_return Result<void>{};
  }
  std::vector<asio::ip::address> open;
  if (const auto endpoint = endpoint_to_leave_open(wanted)) {
    open = co_await look_up(state, *endpoint, std::move(newer));
    if (newer_wanted(state, version)) co_return std::nullopt;
  }
  co_return co_await state->ops->enable_kill_switch(std::move(open));
}

void record_applied(const StatePtr& state, std::uint64_t version, Result<void> outcome) {
  std::vector<std::shared_ptr<Waker>> woken;
  {
    std::lock_guard lock(state->mutex);
    state->applied = version;
    state->outcome = std::move(outcome);
    std::erase_if(state->waiting, [&](const auto& waiter) {
      if (waiter.first > version) return false;
      woken.push_back(waiter.second);
      return true;
    });
  }
  for (const auto& waker : woken) waker->notify();
}

asio::awaitable<void> apply_newest(StatePtr state) {
  while (true) {
    WantedRule wanted;
    std::uint64_t version = 0;
    auto newer = std::make_shared<Waker>(state->executor);
    {
      std::lock_guard lock(state->mutex);
      state->newer = newer;
      if (state->applied == state->version) {
        state->applying = false;
        state->newer.reset();
        co_return;
      }
      wanted = state->wanted;
      version = state->version;
    }
    std::optional<Result<void>> outcome;
    try {
      outcome = co_await apply(state, std::move(wanted), version, newer);
    } catch (const std::exception& e) {
      outcome = fail(std::string("kill switch step failed: ") + e.what());
    }
    if (!outcome) continue;
    if (!*outcome) {
      logging::log_event(logging::Level::Warn, logging::kEngineTarget, "kill switch reconcile failed",
                         {logging::text("error", outcome->error().message)});
    }
    record_applied(state, version, std::move(*outcome));
  }
}

}  // namespace

bool blocks(const WantedRule& wanted) {
  return wanted.enabled && !wanted.released && wanted.state != protocol::TunnelState::Connected;
}

KillSwitchOwner::KillSwitchOwner(asio::any_io_executor executor, std::shared_ptr<TunnelOps> ops,
                                 std::chrono::milliseconds lookup_limit)
    : state_(std::make_shared<State>(std::move(executor), std::move(ops), lookup_limit)) {}

std::optional<std::uint64_t> KillSwitchOwner::want(const Change& change) {
  std::uint64_t version = 0;
  bool start = false;
  std::shared_ptr<Waker> newer;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished) return std::nullopt;
    change(state_->wanted);
    version = ++state_->version;
    start = !state_->applying;
    state_->applying = true;
    newer = state_->newer;
  }
  if (newer) newer->notify();
  if (start) asio::co_spawn(state_->executor, apply_newest(state_), asio::detached);
  return version;
}

std::uint64_t KillSwitchOwner::want_last(const Change& change) {
  std::uint64_t version = 0;
  bool start = false;
  std::shared_ptr<Waker> newer;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished) return state_->version;
    change(state_->wanted);
    state_->finished = true;
    version = ++state_->version;
    start = !state_->applying;
    state_->applying = true;
    newer = state_->newer;
  }
  if (newer) newer->notify();
  if (start) asio::co_spawn(state_->executor, apply_newest(state_), asio::detached);
  return version;
}

asio::awaitable<Result<void>> KillSwitchOwner::settled(std::uint64_t ticket) {
  auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
  while (true) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->applied >= ticket) co_return state_->outcome;
      state_->waiting.emplace_back(ticket, waker);
    }
    co_await waker->wait();
  }
}

WantedRule KillSwitchOwner::wanted() const {
  std::lock_guard lock(state_->mutex);
  return state_->wanted;
}

}  // namespace tessaline::tunneld
