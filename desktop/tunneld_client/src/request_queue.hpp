#pragma once
// The bounded queue between the callers and the connection task. Many senders, one receiver.
// Senders never block: a request that finds the queue full waits, in order, for a place (its
// deadline runs meanwhile). Besides requests the queue carries two signals to the receiver: a
// wake-up (the current connection's reader has ended) and closure.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>

#include "pending_request.hpp"

namespace tessaline::desktop {

class RequestQueue {
 public:
  enum class PushResult { Queued, Closed };
  struct Woken {};
  struct Closed {};
  using Next = std::variant<std::shared_ptr<PendingRequest>, Woken, Closed>;

  explicit RequestQueue(std::size_t capacity) : capacity_(capacity) {}

  PushResult push(std::shared_ptr<PendingRequest> request);
  // Takes a given-up request out, freeing its place.
  void remove(const PendingRequest* request);

  // Receiver: the next request in order, or a wake-up, or closure.
  Next next();
  void wake();
  void clear_wake();
  // Sleeps unless closed or cut short by retry_now meanwhile; false when closed.
  bool sleep_for(Clock::duration duration);
  // Ends the current sleep, or the next one, at once.
  void retry_now();

  // Further pushes fail; every queued or waiting request is dropped.
  void close();

  std::size_t queued() const;

 private:
  void refill();  // under the lock: waiting requests take free places

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable has_news_;
  std::deque<std::shared_ptr<PendingRequest>> items_;
  std::deque<std::shared_ptr<PendingRequest>> waiting_;  // for a place
  bool woken_ = false;
  bool retry_now_ = false;
  bool closed_ = false;
};

}  // namespace tessaline::desktop
