#include "pending_request.hpp"

namespace tessaline::desktop {

bool PendingRequest::claim_for_write() {
  std::lock_guard lock(mutex_);
  if (stage_ != Stage::Queued) return false;
  stage_ = Stage::Written;
  return true;
}

void PendingRequest::answer(protocol::Response response) {
  {
    std::lock_guard lock(mutex_);
    if (stage_ == Stage::Answered || stage_ == Stage::Dropped) return;
    reply_ = std::move(response);
    stage_ = Stage::Answered;
  }
  changed_.notify_all();
}

void PendingRequest::drop() {
  {
    std::lock_guard lock(mutex_);
    if (stage_ == Stage::Answered || stage_ == Stage::Dropped) return;
    stage_ = Stage::Dropped;
  }
  changed_.notify_all();
}

PendingRequest::Outcome PendingRequest::wait_until(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return stage_ == Stage::Answered || stage_ == Stage::Dropped; });
  switch (stage_) {
    case Stage::Answered: return Outcome::Answered;
    case Stage::Dropped: return Outcome::Dropped;
    case Stage::Queued: stage_ = Stage::Abandoned; return Outcome::TimedOut;
    default: return Outcome::TimedOut;
  }
}

protocol::Response PendingRequest::take_reply() {
  std::lock_guard lock(mutex_);
  return std::move(*reply_);
}

}  // namespace tessaline::desktop
