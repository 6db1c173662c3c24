#pragma once
// Why the connection to the service is down, for the requests that wait on it: the opener's
// refusal or "not running"; nothing while a connection stands or the pipe is only busy.

#include <mutex>
#include <optional>
#include <string>

namespace tessaline::desktop {

class DownReason {
 public:
  void set(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

}  // namespace tessaline::desktop
