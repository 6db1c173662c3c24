#pragma once
// One request on its way: queued, then written, then answered or dropped; or given up by its
// caller while still queued, in which case it is never written.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "tessaline/common/pipe_protocol.hpp"

namespace tessaline::desktop {

using Clock = std::chrono::steady_clock;

class PendingRequest {
 public:
  enum class Outcome { Answered, Dropped, TimedOut };

  PendingRequest(protocol::Request request, std::uint64_t id, bool relay_status = false)
      : request_(std::move(request)), id_(id), relay_status_(relay_status) {}

  const protocol::Request& request() const { return request_; }
  std::uint64_t id() const { return id_; }
  // The client's own status read after a reopen: its reply goes to the page.
  bool relay_status() const { return relay_status_; }

  // Writer side: false when the caller already gave up (then it must not be written).
  bool claim_for_write();
  void answer(protocol::Response response);
  void drop();

  // Caller side: waits for the outcome until the deadline. On time-out a request that was not
  // yet claimed is marked abandoned, so it is never written.
  Outcome wait_until(Clock::time_point deadline);
  // Valid after Outcome::Answered.
  protocol::Response take_reply();

 private:
  enum class Stage { Queued, Written, Abandoned, Answered, Dropped };

  const protocol::Request request_;
  const std::uint64_t id_;
  const bool relay_status_;

  std::mutex mutex_;
  std::condition_variable changed_;
  Stage stage_ = Stage::Queued;
  std::optional<protocol::Response> reply_;
};

}  // namespace tessaline::desktop
