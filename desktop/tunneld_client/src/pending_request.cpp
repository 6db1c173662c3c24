/*
 * Every ending path sets finished_ under the mutex, so only the first of answer, drop, expire or
 * refuse reaches done; later calls return silently. claim_for_write records the write unless
 * already finished.
 */
#include "pending_request.hpp"

namespace tessaline::desktop {

bool PendingRequest::claim_for_write() {
  std::lock_guard lock(mutex_);
  if (finished_) return false;
  written_ = true;
  return true;
}

void PendingRequest::answer(protocol::Response response) { finish(Outcome::Answered, std::move(response)); }

void PendingRequest::drop() { finish(Outcome::Dropped, std::nullopt); }

void PendingRequest::expire() {
  Done done;
  Outcome outcome;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    // A request that expires while still queued was never claimed, so its caller gets Unsent and
    // the writer then skips it.
    outcome = written_ ? Outcome::TimedOut : Outcome::Unsent;
    done = std::move(done_);
  }
  if (done) done(outcome, std::nullopt);
}

void PendingRequest::refuse() { finish(Outcome::ClientGone, std::nullopt); }

void PendingRequest::finish(Outcome outcome, std::optional<protocol::Response> response) {
  Done done;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    done = std::move(done_);
  }
  // Outside the lock: the caller's handler may do anything.
  if (done) done(outcome, std::move(response));
}

}  // namespace tessaline::desktop
