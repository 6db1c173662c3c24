#pragma once
// A one-shot event that coroutines on any thread can wait for.

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/on_strand.hpp"
#include "engine/waker.hpp"

namespace tessaline::tunneld {

class AsyncEvent {
 public:
  void set() {
    std::vector<std::shared_ptr<Waker>> waiters;
    {
      std::lock_guard lock(mutex_);
      set_ = true;
      waiters.swap(waiters_);
    }
    for (auto& waiter : waiters) waiter->notify();
  }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }

  asio::awaitable<void> wait() {
    auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      if (set_) co_return;
      waiters_.push_back(waker);
    }
    co_await waker->wait();
  }

  // Waits until the event is set or the time point passes; whether it was set.
  asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point until) {
    auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      if (set_) co_return true;
      waiters_.push_back(waker);
    }
    co_await on_own_strand(woken_or_until(waker, until));
    co_return is_set();
  }

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::vector<std::shared_ptr<Waker>> waiters_;
};

}  // namespace tessaline::tunneld
