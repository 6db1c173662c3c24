#pragma once
// A fixed set of worker threads for asynchronous command bodies. Tasks may block (a tunnel
// request waits up to 10 s), so the pool is sized for a few waits at once. Destroying the pool
// drops queued tasks without running them and joins the running ones.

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

  void post(Task task);
  // A spawner for the dispatcher; it must not outlive the pool.
  Spawner spawner();

  static unsigned default_thread_count();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tessaline::desktop::commands
