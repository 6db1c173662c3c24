#include "net/name_lookups.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/waker.hpp"

namespace tessaline::tunneld::net {
namespace {

// One name's look-up, shared by everyone waiting for it.
struct Pending {
  std::vector<asio::ip::address> found;
  bool done = false;
  std::vector<Waker*> waiters;
};

}  // namespace

// Shared with the look-up threads, which may outlive every waiting task: a thread reaches a
// task's waker only under the lock, and only while the task still waits.
struct NameLookups::State {
  std::mutex mutex;
  std::size_t limit;
  ResolveFunction resolve;
  std::size_t running = 0;    // threads alive
  std::size_t resolving = 0;  // of those, threads inside the resolver
  std::map<std::string, std::shared_ptr<Pending>> by_name;  // queued or running
  std::deque<std::string> queue;                              // names waiting for a thread
};

namespace {

using State = NameLookups::State;

void finish(State& state, const std::string& host, std::vector<asio::ip::address> found) {
  std::lock_guard lock(state.mutex);
  --state.resolving;
  const auto entry = state.by_name.find(host);
  if (entry == state.by_name.end()) return;
  entry->second->found = std::move(found);
  entry->second->done = true;
  for (Waker* waiter : entry->second->waiters) waiter->notify();
  state.by_name.erase(entry);
}

// A thread takes queued names one after another and ends when none is left. A name nobody waits
// for any more is passed over: its waits were given up while it was queued.
void serve(const std::shared_ptr<State>& state) {
  while (true) {
    std::string host;
    {
      std::lock_guard lock(state->mutex);
      while (!state->queue.empty() && state->by_name[state->queue.front()]->waiters.empty()) {
        state->by_name.erase(state->queue.front());
        state->queue.pop_front();
      }
      if (state->queue.empty()) {
        --state->running;
        return;
      }
      host = std::move(state->queue.front());
      state->queue.pop_front();
      ++state->resolving;
    }
    finish(*state, host, state->resolve(host));
  }
}

// Called with the lock held: a thread for each queued name that no free thread will take, within
// the bound. Without any thread to serve them, queued names end unresolved.
void start_threads(const std::shared_ptr<State>& state) {
  while (state->running < state->limit && state->running - state->resolving < state->queue.size()) {
    try {
      std::thread([state] { serve(state); }).detach();
      ++state->running;
    } catch (const std::system_error&) {
      if (state->running > 0) return;
      for (const auto& host : state->queue) {
        const auto& pending = state->by_name[host];
        pending->done = true;
        for (Waker* waiter : pending->waiters) waiter->notify();
        state->by_name.erase(host);
      }
      state->queue.clear();
      return;
    }
  }
}

// Unhooks the waker when the waiting task ends, however it ends.
struct Unhook {
  State& state;
  Pending& pending;
  Waker& waker;
  ~Unhook() {
    std::lock_guard lock(state.mutex);
    std::erase(pending.waiters, &waker);
  }
};

// Registers the waiter, queueing the name when nobody looks it up yet. Built outside the
// coroutine: GCC 12 mishandles capturing lambdas inside coroutines.
std::shared_ptr<Pending> join_lookup(const std::shared_ptr<State>& state, const std::string& host, Waker& waker) {
  std::lock_guard lock(state->mutex);
  auto& pending = state->by_name[host];
  if (!pending) {
    pending = std::make_shared<Pending>();
    state->queue.push_back(host);
  }
  auto joined = pending;
  joined->waiters.push_back(&waker);
  start_threads(state);
  return joined;
}

}  // namespace

NameLookups::NameLookups(std::size_t limit, ResolveFunction resolve) : state_(std::make_shared<State>()) {
  state_->limit = std::max<std::size_t>(limit, 1);
  state_->resolve = std::move(resolve);
}

asio::awaitable<std::vector<asio::ip::address>> NameLookups::resolve(std::string host) {
  Waker done(co_await asio::this_coro::executor);
  const auto pending = join_lookup(state_, host, done);
  Unhook unhook{*state_, *pending, done};
  {
    std::lock_guard lock(state_->mutex);
    if (pending->done) co_return pending->found;
  }
  co_await done.wait();
  std::lock_guard lock(state_->mutex);
  co_return pending->done ? pending->found : std::vector<asio::ip::address>{};
}

std::vector<asio::ip::address> system_resolve(const std::string& host) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::error_code error;
  const auto results = resolver.resolve(host, "0", error);
  std::vector<asio::ip::address> found;
  if (error) return found;
  for (const auto& entry : results) {
    const auto address = entry.endpoint().address();
    if (std::find(found.begin(), found.end(), address) == found.end()) found.push_back(address);
  }
  return found;
}

NameLookups& system_lookups() {
  static NameLookups lookups(kSystemLookupLimit, system_resolve);
  return lookups;
}

}  // namespace tessaline::tunneld::net
