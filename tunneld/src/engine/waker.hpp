#pragma once
// Wakes one waiting task from any thread; a wake that finds nobody waiting is kept for the next wait.

#include <chrono>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace tessaline::tunneld {

class Waker {
 public:
  explicit Waker(const asio::any_io_executor& executor) : channel_(executor, 1) {}

  void notify() { channel_.try_send(asio::error_code{}, true); }

  asio::awaitable<void> wait() {
    co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

// Waits for the waker or the time point, whichever comes first. Run it on a strand (on_own_strand):
// the two waits of the group must not complete on two threads at once.
inline asio::awaitable<void> woken_or_until(std::shared_ptr<Waker> waker, std::chrono::steady_clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  (void)co_await (timer.async_wait(asio::use_awaitable) || waker->wait());
}

}  // namespace tessaline::tunneld
