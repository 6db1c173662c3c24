/*
 * Turns OS error numbers into text that pairs the system's message with the number. Every helper
 * funnels into os_error_text, and the errno readers must run before another call changes errno.
 */
#include "tessaline/platform/os_error.hpp"

#include <cerrno>
#include <system_error>

namespace tessaline::platform {

std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::string errno_text(int errno_value) { return os_error_text(errno_value); }

std::string error_code_text(const std::error_code& error) { return os_error_text(error.value()); }

int last_os_error() { return errno; }

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace tessaline::platform
