#pragma once
// Runs the steps of the tunnel's life cycle (connect, teardown, shutdown, reinstall, DNS forcing)
// one at a time, in the order in which they were handed in.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>

namespace tessaline::tunneld {

class Sequencer {
 public:
  using Job = std::function<asio::awaitable<void>()>;

  explicit Sequencer(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Queues the job at once (the order is fixed when this returns) without waiting for it.
  void post(Job job);
  // Queues the job and waits until it has run.
  asio::awaitable<void> run(Job job);

 private:
  asio::awaitable<void> drain();
  void drop_queued();

  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  bool draining_ = false;
};

}  // namespace tessaline::tunneld
