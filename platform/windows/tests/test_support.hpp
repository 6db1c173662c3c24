#pragma once
// Shared pieces of the Windows platform tests: the helper program and running a coroutine.

#include <chrono>
#include <filesystem>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tessaline/platform/paths.hpp"

namespace tessaline::platform::testing {

inline std::filesystem::path helper_program() { return *executable_dir() / "platform_test_helper.exe"; }

// Runs the coroutine on its own I/O context to its end.
template <class Awaitable>
auto run_coroutine(Awaitable awaitable) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(awaitable), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace tessaline::platform::testing
