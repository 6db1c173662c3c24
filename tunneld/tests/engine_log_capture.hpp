/*
 * Replaces the logging subscriber with one that keeps formatted lines at the info filter level in
 * memory instead of writing them to stderr. The destructor installs a subscriber with no capture.
 * containing() lets a test assert on the lines the engine logged while the object was alive.
 */
#pragma once
// Collects the tunnel service's log lines during a test.

#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace tessaline::tunneld::engine_testing {

class LogCapture {
 public:
  LogCapture() {
    logging::Subscriber subscriber;
    subscriber.filter = logging::Filter::info();
    subscriber.to_stderr = false;
    // The engine may log from other threads, so each append takes the lock.
    subscriber.capture = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
    logging::install(std::move(subscriber));
  }
  // Installs a subscriber without a capture callback, so no later line reaches this object after
  // it is destroyed.
  ~LogCapture() {
    logging::Subscriber quiet;
    quiet.filter = logging::Filter::info();
    quiet.to_stderr = false;
    logging::install(std::move(quiet));
  }

  // Lines that contain the text, without their time stamp.
  std::vector<std::string> containing(const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find(text) == std::string::npos) continue;
      // The time stamp is taken to end at the first space, and the kept text starts with the space
      // before the level. If a line has no space, npos + 1 wraps to 0 and the whole line is kept.
      const auto space = line.find(' ');
      std::string rest = line.substr(space + 1);
      while (!rest.empty() && (rest.back() == '\n')) rest.pop_back();
      out.push_back(rest);
    }
    return out;
  }

 private:
  // Mutable so that the const containing() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tessaline::tunneld::engine_testing
