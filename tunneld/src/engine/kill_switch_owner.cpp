#include "engine/kill_switch_owner.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "engine/names.hpp"
#include "engine/on_strand.hpp"
#include "engine/waker.hpp"
#include "log/log.hpp"

namespace tessaline::tunneld {

namespace {
constexpr std::chrono::milliseconds kLongestRetry{30'000};
}

struct KillSwitchOwner::State {
  State(asio::any_io_executor ex, std::shared_ptr<TunnelOps> o, std::chrono::milliseconds limit,
        std::chrono::milliseconds retry)
      : executor(std::move(ex)), ops(std::move(o)), lookup_limit(limit), first_retry(retry) {}

  asio::any_io_executor executor;
  std::shared_ptr<TunnelOps> ops;
  std::chrono::milliseconds lookup_limit;
  std::chrono::milliseconds first_retry;

  mutable std::mutex mutex;
  WantedRule wanted;
  std::uint64_t version = 0;  // of `wanted`
  std::uint64_t applied = 0;  // the newest version a step was made from
  Result<void> outcome;       // of that step
  bool applying = false;
  bool finished = false;
  // Woken by the next change while a step waits for its look-up or a retry: it is then dropped.
  std::shared_ptr<Waker> newer;
  // What the last look-up found for the host left open (nothing, when it failed); kept while
  // that host stays the one.
  std::optional<std::pair<std::string, std::vector<asio::ip::address>>> found;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Waker>>> waiting;
};

namespace {

using StatePtr = std::shared_ptr<KillSwitchOwner::State>;
using namespace asio::experimental::awaitable_operators;

bool newer_wanted(const StatePtr& state, std::uint64_t version) {
  std::lock_guard lock(state->mutex);
  return state->version != version;
}

// Which of the three ended first: 0 the look-up (with its addresses), 1 the limit, 2 a newer state.
using LookupEnd = std::variant<std::vector<asio::ip::address>, std::monostate, std::monostate>;

asio::awaitable<LookupEnd> look_up_or_give_up(StatePtr state, std::string host, std::shared_ptr<Waker> newer) {
  asio::steady_timer limit(co_await asio::this_coro::executor, state->lookup_limit);
  co_return co_await (state->ops->resolve_endpoint(host) || limit.async_wait(asio::use_awaitable) || newer->wait());
}

// A look-up that does not answer in time leaves nothing open: the rule then blocks all.
asio::awaitable<std::vector<asio::ip::address>> look_up(StatePtr state, std::string host,
                                                         std::shared_ptr<Waker> newer) {
  auto first = co_await on_own_strand(look_up_or_give_up(state, host, std::move(newer)));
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

std::optional<std::vector<asio::ip::address>> found_for(const StatePtr& state, const std::string& host) {
  std::lock_guard lock(state->mutex);
  if (!state->found || state->found->first != host) return std::nullopt;
  return state->found->second;
}

void set_found(const StatePtr& state, std::optional<std::pair<std::string, std::vector<asio::ip::address>>> found) {
  std::lock_guard lock(state->mutex);
  state->found = std::move(found);
}

// Under a block already in force the look-up's own queries cannot get out: the machine's DNS
// servers are let through until it ends. Without them the look-up goes on all the same: it may
// still be answered on the machine itself.
asio::awaitable<void> let_dns_through(StatePtr state, std::string host, killswitch::Opening opening) {
  const auto servers = co_await state->ops->machine_dns_servers();
  if (!servers || servers->empty()) {
    const std::string why = servers ? "the machine has none" : servers.error().message;
    logging::log_event(logging::Level::Warn, logging::kKillSwitchTarget,
                       "no DNS servers to let through; the endpoint look-up may be blocked",
                       {logging::text("host", host), logging::text("error", why)});
    co_return;
  }
  opening.dns_servers = *servers;
  if (auto opened = co_await state->ops->enable_kill_switch(std::move(opening)); !opened) {
    logging::log_event(logging::Level::Warn, logging::kKillSwitchTarget,
                       "DNS not let through; the endpoint look-up may be blocked",
                       {logging::text("host", host), logging::text("error", opened.error().message)});
  }
}

// Whether the rule on the machine blocks already. While the status says "connected" (a gap)
// there is none yet, and the tunnel still carries the look-up.
bool blocking_already(const WantedRule& wanted) { return wanted.state != protocol::TunnelState::Connected; }

bool block_wanted(const StatePtr& state) {
  std::lock_guard lock(state->mutex);
  return blocks(state->wanted);
}

// Ends once a newer wanted state asks for the block; other changes wait for the step's end.
asio::awaitable<void> until_block_wanted(StatePtr state, std::shared_ptr<Waker> newer) {
  while (true) {
    co_await newer->wait();
    // Ended by the removal's end: the wait returns at once then, and must not be taken again.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    if (block_wanted(state)) co_return;
  }
}

// Which ended first: 0 the removal (with its outcome), 1 a newer state that wants the block.
using RemovalEnd = std::variant<Result<void>, std::monostate>;

asio::awaitable<RemovalEnd> remove_or_give_way(StatePtr state, std::shared_ptr<Waker> newer) {
  co_return co_await (state->ops->disable_kill_switch() || until_block_wanted(state, newer));
}

// A removal gives way at once to a newer state that wants the block (its tool is ended): waiting
// for its end would leave the machine open for as long as its remaining calls take, then the
// addition's. The addition that follows goes in under the rule's other name, so whichever of
// the removal's deletions ran, the new rule stands.
asio::awaitable<std::optional<Result<void>>> remove_rule(StatePtr state, std::shared_ptr<Waker> newer) {
  auto ended = co_await on_own_strand(remove_or_give_way(state, std::move(newer)));
  if (ended.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(ended));
}

// One step: the rule as the wanted state asks. Empty when a newer wanted state came meanwhile.
asio::awaitable<std::optional<Result<void>>> apply(StatePtr state, WantedRule wanted, std::uint64_t version,
                                                   std::shared_ptr<Waker> newer) {
  const auto endpoint = blocks(wanted) ? endpoint_to_leave_open(wanted) : std::nullopt;
  const auto parts = endpoint ? std::optional(split_endpoint(*endpoint)) : std::nullopt;
  // What was found for another host, or for none, is forgotten.
  auto found = parts ? found_for(state, parts->host) : std::nullopt;
  if (!found) set_found(state, std::nullopt);
  if (!blocks(wanted)) co_return co_await remove_rule(state, std::move(newer));
  killswitch::Opening opening;
  if (parts) {
    opening.port = parts->port;
    if (found) {
      opening.endpoint = std::move(*found);
    } else {
      if (blocking_already(wanted) && names_a_host(*endpoint)) {
        co_await let_dns_through(state, parts->host, opening);
        if (newer_wanted(state, version)) co_return std::nullopt;
      }
      opening.endpoint = co_await look_up(state, parts->host, std::move(newer));
      if (newer_wanted(state, version)) co_return std::nullopt;
      // Found or not, the host is looked up once while it stays the one left open.
      set_found(state, std::pair(parts->host, opening.endpoint));
    }
  }
  co_return co_await state->ops->enable_kill_switch(std::move(opening));
}

void wake_waiting(const StatePtr& state, std::uint64_t version, std::vector<std::shared_ptr<Waker>>& woken) {
  std::erase_if(state->waiting, [&](const auto& waiter) {
    if (waiter.first > version) return false;
    woken.push_back(waiter.second);
    return true;
  });
}

void record_applied(const StatePtr& state, std::uint64_t version, Result<void> outcome) {
  std::vector<std::shared_ptr<Waker>> woken;
  {
    std::lock_guard lock(state->mutex);
    state->applied = version;
    state->outcome = std::move(outcome);
    wake_waiting(state, version, woken);
  }
  for (const auto& waker : woken) waker->notify();
}

asio::awaitable<void> pause_or_newer(std::chrono::milliseconds pause, std::shared_ptr<Waker> newer) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  (void)co_await (timer.async_wait(asio::use_awaitable) || newer->wait());
}

asio::awaitable<void> apply_newest(StatePtr state) {
  auto retry = state->first_retry;
  bool failed = false;
  while (true) {
    WantedRule wanted;
    std::uint64_t version = 0;
    auto newer = std::make_shared<Waker>(state->executor);
    {
      std::lock_guard lock(state->mutex);
      state->newer = newer;
      if (state->applied == state->version && !failed) {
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
    failed = !*outcome;
    if (failed) {
      logging::log_event(logging::Level::Warn, logging::kEngineTarget, "kill switch reconcile failed",
                         {logging::text("error", outcome->error().message),
                          logging::number("retry_ms", static_cast<std::uint64_t>(retry.count()))});
    }
    record_applied(state, version, std::move(*outcome));
    if (!failed) {
      retry = state->first_retry;
      continue;
    }
    // The machine does not match: tried again after a pause, or at once for a newer state (which
    // may have come while the step ran, its wake taken by the step).
    if (!newer_wanted(state, version)) co_await on_own_strand(pause_or_newer(retry, newer));
    retry = std::min(retry * 2, kLongestRetry);
  }
}

bool setting_up(protocol::TunnelState state) {
  return state == protocol::TunnelState::Connecting || state == protocol::TunnelState::Reconnecting;
}

}  // namespace

bool blocks(const WantedRule& wanted) {
  return wanted.enabled && !wanted.released && (wanted.state != protocol::TunnelState::Connected || wanted.gap);
}

std::optional<std::string> endpoint_to_leave_open(const WantedRule& wanted) {
  const auto endpoint = wanted.gap ? wanted.gap->endpoint : setting_up(wanted.state) ? wanted.endpoint : std::nullopt;
  if (!endpoint || endpoint->empty()) return std::nullopt;
  return endpoint;
}

KillSwitchOwner::KillSwitchOwner(asio::any_io_executor executor, std::shared_ptr<TunnelOps> ops,
                                 std::chrono::milliseconds lookup_limit, std::chrono::milliseconds first_retry)
    : state_(std::make_shared<State>(std::move(executor), std::move(ops), lookup_limit, first_retry)) {}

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

std::optional<std::uint64_t> KillSwitchOwner::want_block(const Change& change) {
  std::uint64_t version = 0;
  bool start = false;
  std::shared_ptr<Waker> newer;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished || !state_->wanted.enabled || state_->wanted.released) return std::nullopt;
    if (blocks(state_->wanted)) return state_->version;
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

asio::awaitable<Result<void>> KillSwitchOwner::settled(std::uint64_t ticket, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
  while (true) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->applied >= ticket) co_return state_->outcome;
      if (std::chrono::steady_clock::now() >= until) co_return fail("the kill-switch rule was not changed in time");
      state_->waiting.emplace_back(ticket, waker);
    }
    co_await on_own_strand(woken_or_until(waker, until));
  }
}

asio::awaitable<Result<void>> KillSwitchOwner::matched(std::uint64_t ticket, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
  while (true) {
    {
      std::lock_guard lock(state_->mutex);
      const bool made = state_->applied >= ticket;
      if (made && state_->outcome) co_return Result<void>{};
      if (std::chrono::steady_clock::now() >= until) {
        if (made) co_return state_->outcome;
        co_return fail("the kill-switch rule was not changed in time");
      }
      // Woken by every step's end, retries included.
      state_->waiting.emplace_back(ticket, waker);
    }
    co_await on_own_strand(woken_or_until(waker, until));
  }
}

std::optional<std::vector<asio::ip::address>> KillSwitchOwner::addresses_found(const std::string& host) const {
  return found_for(state_, host);
}

WantedRule KillSwitchOwner::wanted() const {
  std::lock_guard lock(state_->mutex);
  return state_->wanted;
}

}  // namespace tessaline::tunneld
