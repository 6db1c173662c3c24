/*
 * Keeps requests in a multimap ordered by deadline, holding only weak references, so a request
 * already finished and released elsewhere is skipped when its time comes. watch() wakes the thread
 * only when a new deadline becomes the earliest; run() sleeps until the first deadline, collects
 * every due entry and calls expired_ for each outside the lock.
 */
#include "deadline_watcher.hpp"

#include <vector>

namespace tessaline::desktop {

DeadlineWatcher::DeadlineWatcher(std::function<void(const std::shared_ptr<PendingRequest>&)> expired)
    : expired_(std::move(expired)), thread_([this] { run(); }) {}

DeadlineWatcher::~DeadlineWatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void DeadlineWatcher::watch(const std::shared_ptr<PendingRequest>& request) {
  bool earliest;
  {
    std::lock_guard lock(mutex_);
    auto it = deadlines_.emplace(request->deadline(), request);
    // Only a new earliest deadline shortens the thread's sleep; later ones are reached in order
    // anyway.
    earliest = it == deadlines_.begin();
  }
  if (earliest) changed_.notify_all();
}

void DeadlineWatcher::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (deadlines_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto first = deadlines_.begin()->first;
    if (Clock::now() < first) {
      changed_.wait_until(lock, first);
      continue;
    }
    std::vector<std::shared_ptr<PendingRequest>> due;
    const auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      if (auto request = deadlines_.begin()->second.lock()) due.push_back(std::move(request));
      deadlines_.erase(deadlines_.begin());
    }
    // Unlocked so that expired_ can run long, or call watch(), without blocking new watches.
    lock.unlock();
    for (const auto& request : due) expired_(request);
    lock.lock();
  }
}

}  // namespace tessaline::desktop
