#pragma once
// The service's multi-threaded async runtime: one io_context run by a pool of worker threads.

#include <cstddef>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tessaline/common/error.hpp"

namespace tessaline::tunneld {

inline constexpr const char* kWorkerThreadsVariable = "TESSALINE_WORKER_THREADS";

// A positive whole number from the variable, else the number of logical processors.
std::size_t worker_threads_from(const char* value);

class Runtime {
 public:
  static Result<std::unique_ptr<Runtime>> build(std::size_t worker_threads);
  ~Runtime();  // stops the workers and joins them

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs the task on the workers and blocks the calling thread until it completes.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  Runtime() = default;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> workers_;
};

}  // namespace tessaline::tunneld
