#pragma once
// Ends requests whose reply limit has passed, so no caller's thread has to wait for it: one
// thread for the whole client, sleeping until the earliest deadline.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "pending_request.hpp"

namespace tessaline::desktop {

class DeadlineWatcher {
 public:
  // `expired` runs on the watcher's thread for each request whose deadline has passed.
  explicit DeadlineWatcher(std::function<void(const std::shared_ptr<PendingRequest>&)> expired);
  ~DeadlineWatcher();  // stops and joins; requests still watched are left as they are
  DeadlineWatcher(const DeadlineWatcher&) = delete;
  DeadlineWatcher& operator=(const DeadlineWatcher&) = delete;

  void watch(const std::shared_ptr<PendingRequest>& request);

 private:
  void run();

  const std::function<void(const std::shared_ptr<PendingRequest>&)> expired_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<Clock::time_point, std::weak_ptr<PendingRequest>> deadlines_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace tessaline::desktop
