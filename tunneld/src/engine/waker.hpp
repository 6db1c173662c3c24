#pragma once
// Wakes one waiting task from any thread; a wake that finds nobody waiting is kept for the next wait.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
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

}  // namespace tessaline::tunneld
