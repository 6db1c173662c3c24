#pragma once
// Unrecoverable start-up failures: the message on standard error (and on Windows in an error box
// with the same text), then the process stops at once, without unwinding.

#include <cstdlib>
#include <string>
#include <string_view>

#include "build_info.hpp"
#include "tessaline/platform/dialogs.hpp"

namespace tessaline::desktop::app {

inline constexpr int kFatalExitCode = 1;

[[noreturn]] inline void fatal(std::string_view message, std::string_view error) {
  platform::report_fatal_failure(kProductName, std::string(message) + ": " + std::string(error));
  std::_Exit(kFatalExitCode);
}

}  // namespace tessaline::desktop::app
