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
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    start = !draining_;
    draining_ = true;
  }
  if (start) asio::co_spawn(executor_, drain(), asio::detached);
}

namespace {

asio::awaitable<void> run_and_signal(Sequencer::Job job, std::shared_ptr<AsyncEvent> done) {
  struct SetOnExit {
    AsyncEvent& event;
    ~SetOnExit() { event.set(); }
  } guard{*done};
  co_await job();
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

void Sequencer::drop_queued() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(jobs_);
    draining_ = false;
  }
  // The dropped steps may hold the last owner of this queue: nothing of it is touched from here.
}

asio::awaitable<void> Sequencer::drain() {
  // A loop destroyed unfinished (its executor went away while a step still waited) drops the
  // queued steps: each holds the engine that holds this queue, and would keep both alive.
  struct DropQueuedIfAbandoned {
    Sequencer& sequencer;
    bool finished = false;
    ~DropQueuedIfAbandoned() {
      if (!finished) sequencer.drop_queued();
    }
  } abandoned{*this};
  while (true) {
    Job job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) {
        draining_ = false;
        abandoned.finished = true;
        co_return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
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
