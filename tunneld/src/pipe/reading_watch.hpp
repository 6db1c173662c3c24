#pragma once
// Whether a client takes what is written to it. The session's writer marks each write; the server
// asks, from its own strand, when a new client needs a place.

#include <atomic>
#include <chrono>
#include <memory>

#include "byte_stream.hpp"

namespace tessaline::tunneld::pipe {

// A client that has left something written to it unread this long is not reading.
inline constexpr std::chrono::milliseconds kUnreadLimit{10'000};

class ReadingWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReadingWatch(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

  // Before each write: a write onto a stream whose client has read everything starts the clock.
  void before_write(Clock::time_point now) {
    auto unread = stream_->unread_output();
    if (unread_since_.load() == kNone || (unread && *unread == 0)) unread_since_.store(now.time_since_epoch().count());
  }

  // Something written has been waiting unread for at least the limit.
  bool not_reading(Clock::time_point now, std::chrono::milliseconds limit) const {
    auto since = unread_since_.load();
    if (since == kNone || now - Clock::time_point(Clock::duration(since)) < limit) return false;
    auto unread = stream_->unread_output();
    return unread && *unread > 0;
  }

  // When the oldest unread write was made; for picking among clients that do not read.
  Clock::time_point unread_since() const { return Clock::time_point(Clock::duration(unread_since_.load())); }

 private:
  static constexpr Clock::rep kNone = Clock::time_point::max().time_since_epoch().count();
  std::shared_ptr<ByteStream> stream_;
  std::atomic<Clock::rep> unread_since_{kNone};
};

}  // namespace tessaline::tunneld::pipe
