#include "engine/sequencer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <exception>

#include "engine/async_event.hpp"
#include "log/log.hpp"

namespace tessaline::tunneld {

void Sequencer::post(Job job) {
  bool start = false;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->jobs.push_back(std::move(job));
    start = !queue_->draining;
    queue_->draining = true;
  }
  if (start) asio::co_spawn(executor_, drain(queue_), asio::detached);
}

namespace {

// Signals the job's end, by return or by throw; not the destruction of its frame unfinished. That
// happens only as the executor goes away, after it abandoned the waits: a wake then reaches a
// channel whose waiting operation is already gone.
asio::awaitable<void> run_and_signal(Sequencer::Job job, std::shared_ptr<AsyncEvent> done) {
  try {
    co_await job();
  } catch (...) {
    done->set();
    throw;
  }
  done->set();
}

// Built outside the coroutine below: GCC 12 mishandles capturing lambdas inside coroutines.
Sequencer::Job signalling(Sequencer::Job job, std::shared_ptr<AsyncEvent> done) {
  return [job = std::move(job), done] { return run_and_signal(job, done); };
}

}  // namespace

asio::awaitable<void> Sequencer::run(Job job) {
  auto done = std::make_shared<AsyncEvent>();
  post(signalling(std::move(job), done));
  co_await done->wait();
}

asio::awaitable<bool> Sequencer::run_within(Job job, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto done = std::make_shared<AsyncEvent>();
  post(signalling(std::move(job), done));
  co_return co_await done->wait_until(until);
}

void Sequencer::drop_queued(Queue& queue) {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(queue.mutex);
    dropped.swap(queue.jobs);
    queue.draining = false;
  }
  // The dropped steps are destroyed here, outside the lock; they may take the queue's owner with them.
}

asio::awaitable<void> Sequencer::drain(std::shared_ptr<Queue> queue) {
  // A loop destroyed unfinished (its executor went away while a step still waited) drops the
  // queued steps: each holds the engine that holds the queue, and would keep both alive. The
  // current step is destroyed first and may free the engine; the guard holds the queue itself.
  struct DropQueuedIfAbandoned {
    std::shared_ptr<Queue> queue;
    bool finished = false;
    ~DropQueuedIfAbandoned() {
      if (!finished) drop_queued(*queue);
    }
  } abandoned{queue};
  while (true) {
    Job job;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->jobs.empty()) {
        queue->draining = false;
        abandoned.finished = true;
        co_return;
      }
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    try {
      co_await job();
    } catch (const std::exception& e) {
      logging::log_event(logging::Level::Error, logging::kEngineTarget, "life-cycle step failed",
                         {logging::text("error", e.what())});
    }
  }
}

}  // namespace tessaline::tunneld
