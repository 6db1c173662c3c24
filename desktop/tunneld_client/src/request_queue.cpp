/*
 * Implements the bounded queue with one mutex and one condition variable. items_ holds up to
 * capacity_ requests that the receiver can take, and waiting_ holds the overflow in arrival order.
 * refill moves waiting requests forward whenever a place frees up, after push, remove or next. The
 * same condition variable serves the receiver's next and sleep_for and the wake, retry and close
 * signals, so each setter notifies only after it releases the lock.
 */
#include "request_queue.hpp"

#include <algorithm>

namespace tessaline::desktop {

RequestQueue::PushResult RequestQueue::push(std::shared_ptr<PendingRequest> request) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return PushResult::Closed;
    waiting_.push_back(std::move(request));
    refill();
  }
  // notify_one is enough here because the single receiver is the only thread that waits for a
  // request.
  has_news_.notify_one();
  return PushResult::Queued;
}

void RequestQueue::refill() {
  while (items_.size() < capacity_ && !waiting_.empty()) {
    items_.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
}

void RequestQueue::remove(const PendingRequest* request) {
  std::lock_guard lock(mutex_);
  auto same = [&](const auto& item) { return item.get() == request; };
  if (auto it = std::find_if(items_.begin(), items_.end(), same); it != items_.end()) {
    items_.erase(it);
    refill();
  } else if (auto wait = std::find_if(waiting_.begin(), waiting_.end(), same); wait != waiting_.end()) {
    waiting_.erase(wait);
  }
}

RequestQueue::Next RequestQueue::next() {
  std::unique_lock lock(mutex_);
  // Closure wins over a wake-up, and a wake-up wins over a queued request. woken_ stays set until
  // clear_wake, so every next returns Woken at once until then.
  has_news_.wait(lock, [&] { return closed_ || woken_ || !items_.empty(); });
  if (closed_) return Closed{};
  if (woken_) return Woken{};
  auto item = std::move(items_.front());
  items_.pop_front();
  refill();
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
  // retry_now_ is consumed whether it ended this sleep or was set before the sleep began, which is
  // how a retry_now between sleeps cuts the next one short.
  has_news_.wait_for(lock, duration, [&] { return closed_ || retry_now_; });
  retry_now_ = false;
  return !closed_;
}

void RequestQueue::retry_now() {
  {
    std::lock_guard lock(mutex_);
    retry_now_ = true;
  }
  has_news_.notify_all();
}

void RequestQueue::close() {
  std::deque<std::shared_ptr<PendingRequest>> left;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    left.swap(items_);
    for (auto& request : waiting_) left.push_back(std::move(request));
    waiting_.clear();
  }
  // drop runs only after the lock is released and the waiters are notified, so mutex_ is not held
  // while it runs.
  has_news_.notify_all();
  for (auto& request : left) request->drop();
}

std::size_t RequestQueue::queued() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace tessaline::desktop
