#pragma once
// A fixed set of worker threads for asynchronous command bodies. Tasks may block (a panel call
// waits up to 20 s), so the pool is sized for a few waits at once. Stopping or destroying the
// pool drops queued tasks without running them; destroying it joins the running ones.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tessaline/desktop/commands/dispatcher.hpp"

namespace tessaline::desktop::commands {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads = default_thread_count());
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Ignored once the pool is stopping.
  void post(Task task);

  // For the program's end: takes no task any more, drops the queued ones and gives the running
  // ones `limit` to finish. True when every thread has ended and been joined; false when a task
  // still runs (the destructor would then wait for it).
  bool stop(std::chrono::milliseconds limit);
  // A spawner for the dispatcher; it must not outlive the pool.
  Spawner spawner();

  static unsigned default_thread_count();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Task> queue_;
  unsigned running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tessaline::desktop::commands
