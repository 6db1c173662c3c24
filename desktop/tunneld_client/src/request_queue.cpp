#include "request_queue.hpp"

#include <algorithm>

namespace tessaline::desktop {

RequestQueue::PushResult RequestQueue::push(std::shared_ptr<PendingRequest> request, Clock::time_point deadline) {
  {
    std::unique_lock lock(mutex_);
    bool ready = has_room_.wait_until(lock, deadline, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return PushResult::Closed;
    if (!ready) return PushResult::TimedOut;
    items_.push_back(std::move(request));
  }
  has_news_.notify_one();
  return PushResult::Queued;
}

void RequestQueue::remove(const PendingRequest* request) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& item) { return item.get() == request; });
    if (it == items_.end()) return;
    items_.erase(it);
  }
  has_room_.notify_one();
}

RequestQueue::Next RequestQueue::next() {
  std::shared_ptr<PendingRequest> item;
  {
    std::unique_lock lock(mutex_);
    has_news_.wait(lock, [&] { return closed_ || woken_ || !items_.empty(); });
    if (closed_) return Closed{};
    if (woken_) return Woken{};
    item = std::move(items_.front());
    items_.pop_front();
  }
  has_room_.notify_one();
  return item;
}

void RequestQueue::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  has_news_.notify_all();
}

void RequestQueue::clear_wake() {
  std::lock_guard lock(mutex_);
  woken_ = false;
}

bool RequestQueue::sleep_for(Clock::duration duration) {
  std::unique_lock lock(mutex_);
  return !has_news_.wait_for(lock, duration, [&] { return closed_; });
}

void RequestQueue::close() {
  std::deque<std::shared_ptr<PendingRequest>> left;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    left.swap(items_);
  }
  has_room_.notify_all();
  has_news_.notify_all();
  for (auto& request : left) request->drop();
}

}  // namespace tessaline::desktop
