/*
 * Each emitted event is stored as its name, a space and its payload JSON, under a mutex, and every
 * waiter is woken. Tests wait until a count of events has arrived within a time limit, then read a
 * copy of the whole list.
 */
#pragma once
// A plain socket client for the fake service, and a recording event sink.

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "fake_service.hpp"
#include "tessaline/desktop/invoke.hpp"
#include "tessaline/desktop/tunneld_client/pipe_connection.hpp"

namespace tessaline::desktop::testing {

class RecordedEvents final : public EventEmitter {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::string(event) + " " + payload_json);
    }
    changed_.notify_all();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Returns false if fewer than count events exist when the limit runs out. The predicate is
  // checked under the lock before any wait, so events emitted before the call still count.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

}  // namespace tessaline::desktop::testing
