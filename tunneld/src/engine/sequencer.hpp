#pragma once
// Runs the steps of the tunnel's life cycle (connect, teardown, shutdown, reinstall, DNS forcing)
// one at a time, in the order in which they were handed in.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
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
  // Queues the job and waits until it has run or the limit has passed; whether it has run. The
  // job keeps its place in the order either way.
  asio::awaitable<bool> run_within(Job job, std::chrono::milliseconds limit);

 private:
  // The steps each hold the owner of this queue; the loop that runs them holds the queue itself,
  // so it may outlive the owner, which its current step can take with it.
  struct Queue {
    std::mutex mutex;
    std::deque<Job> jobs;
    bool draining = false;
  };
  static asio::awaitable<void> drain(std::shared_ptr<Queue> queue);
  static void drop_queued(Queue& queue);

  asio::any_io_executor executor_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

}  // namespace tessaline::tunneld
