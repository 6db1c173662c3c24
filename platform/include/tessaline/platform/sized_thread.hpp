#pragma once
// A named thread with a chosen stack size, started and joined in one call.

#include <cstddef>
#include <functional>
#include <string>

#include "tessaline/common/error.hpp"

namespace tessaline::platform {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it to end. Fails only
// when the thread cannot be created; the error carries the system's text.
Result<void> run_on_sized_thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body);

}  // namespace tessaline::platform
