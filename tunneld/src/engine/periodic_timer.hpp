#pragma once
// A periodic timer whose first tick completes at once and whose later ticks are due one period
// after the previous one was due, so ticks missed while the task was busy fire at once.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

namespace tessaline::tunneld {

class PeriodicTimer {
 public:
  PeriodicTimer(asio::any_io_executor executor, std::chrono::steady_clock::duration period)
      : timer_(std::move(executor)), period_(period) {}

  asio::awaitable<void> tick() {
    if (first_) {
      first_ = false;
      due_ = std::chrono::steady_clock::now();
      co_return;
    }
    due_ += period_;
    timer_.expires_at(due_);
    co_await timer_.async_wait(asio::use_awaitable);
  }

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point due_{};
  bool first_ = true;
};

}  // namespace tessaline::tunneld
