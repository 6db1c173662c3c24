/*
 * Sizes the worker pool from an environment value, and builds and tears down a runtime in which
 * every worker thread runs the same io_context.
 */
#include "runtime.hpp"

#include <charconv>
#include <cstring>
#include <system_error>

namespace tessaline::tunneld {

std::size_t worker_threads_from(const char* value) {
  if (value != nullptr) {
    std::size_t count = 0;
    const char* end = value + std::strlen(value);
    // The whole text must be a positive decimal. "4" gives 4, while "4x", "0", "-1", an empty text
    // or an overflowing one fall back to the processor count, or to 1 when that count is unknown.
    auto [ptr, ec] = std::from_chars(value, end, count);
    if (ec == std::errc{} && ptr == end && count > 0) return count;
  }
  auto processors = std::thread::hardware_concurrency();
  return processors > 0 ? processors : 1;
}

Result<std::unique_ptr<Runtime>> Runtime::build(std::size_t worker_threads) {
  std::unique_ptr<Runtime> runtime(new Runtime());
  try {
    for (std::size_t i = 0; i < worker_threads; ++i) {
      // Each worker stays in run() while the work guard is held, even when no task is queued.
      runtime->workers_.emplace_back([io = &runtime->io_] { io->run(); });
    }
  } catch (const std::system_error& error) {
    // If a thread cannot start, the unique_ptr is dropped here, and its destructor joins the
    // workers that did start.
    return fail(error.what());
  }
  return runtime;
}

Runtime::~Runtime() {
  // Dropping the guard and stopping the context makes every worker's run() return, so each join
  // ends before io_ is destroyed.
  work_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
}

}  // namespace tessaline::tunneld
