#include "tessaline/desktop/commands/worker_pool.hpp"

#include <algorithm>

namespace tessaline::desktop::commands {

WorkerPool::WorkerPool(unsigned threads) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();  // dropped without a reply, as at process exit
  }
  wake_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool WorkerPool::stop(std::chrono::milliseconds limit) {
  std::deque<Task> dropped;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    wake_.notify_all();
    if (!idle_.wait_for(lock, limit, [this] { return running_ == 0; })) return false;
  }
  // Every thread is leaving its loop or has left it.
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  return true;
}

unsigned WorkerPool::default_thread_count() {
  // Tunnel requests block their thread for up to 10 s; keep room for page calls beside them.
  return std::max(8u, std::thread::hardware_concurrency());
}

void WorkerPool::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

Spawner WorkerPool::spawner() {
  return [this](Task task) { post(std::move(task)); };
}

void WorkerPool::run() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    task();
    task = nullptr;  // what it holds goes before the pool counts it as done
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }
}

}  // namespace tessaline::desktop::commands
