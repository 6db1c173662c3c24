#pragma once
// One request on its way: queued, then written, then finished: answered, dropped (the
// connection failed) or timed out, written or not. A request that times out before it was
// written is never written. Its caller learns the outcome once, through `done`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "tessaline/common/pipe_protocol.hpp"

namespace tessaline::desktop {

using Clock = std::chrono::steady_clock;

class PendingRequest {
 public:
  // TimedOut: written on a connection that stayed open, with no reply; Unsent: never written
  // (the pipe could not be opened, or stayed busy).
  enum class Outcome { Answered, Dropped, TimedOut, Unsent, ClientGone };
  // The reply is there only with Answered.
  using Done = std::function<void(Outcome, std::optional<protocol::Response>)>;

  // `relay_status`: the client's own status read after a reopen; its reply goes to the page.
  PendingRequest(protocol::Request request, std::uint64_t id, Clock::time_point deadline, Done done,
                 bool relay_status = false)
      : request_(std::move(request)), id_(id), deadline_(deadline), relay_status_(relay_status), done_(std::move(done)) {}

  const protocol::Request& request() const { return request_; }
  std::uint64_t id() const { return id_; }
  Clock::time_point deadline() const { return deadline_; }
  bool relay_status() const { return relay_status_; }

  // Writer side: false when the request is finished already (then it must not be written).
  bool claim_for_write();
  void answer(protocol::Response response);
  void drop();
  // The deadline has passed.
  void expire();
  // The client closed before the request could enter its queue.
  void refuse();

 private:
  void finish(Outcome outcome, std::optional<protocol::Response> response);

  const protocol::Request request_;
  const std::uint64_t id_;
  const Clock::time_point deadline_;
  const bool relay_status_;

  std::mutex mutex_;
  bool written_ = false;
  bool finished_ = false;
  Done done_;
};

}  // namespace tessaline::desktop
