#pragma once
// Unrecoverable start-up failures: the message on standard error, then the process stops at
// once, without unwinding and without a dialog.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tessaline::desktop::app {

inline constexpr int kFatalExitCode = 1;

[[noreturn]] inline void fatal(std::string_view message, std::string_view error) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(), static_cast<int>(error.size()),
               error.data());
  std::fflush(stderr);
  std::_Exit(kFatalExitCode);
}

}  // namespace tessaline::desktop::app
