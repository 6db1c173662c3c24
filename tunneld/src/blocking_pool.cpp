#include "blocking_pool.hpp"

#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <string>

namespace tessaline::tunneld {
namespace {

// A few threads suffice: at most an install and an uninstall run at once per tunnel.
constexpr std::size_t kBlockingThreads = 4;

asio::thread_pool& blocking_threads() {
  static asio::thread_pool pool(kBlockingThreads);
  return pool;
}

Result<void> run_guarded(const std::function<Result<void>()>& work) {
  try {
    return work();
  } catch (const std::exception& error) {
    return fail(std::string(kBlockingHandOverText) + ": " + error.what());
  }
}

// Built outside the coroutine: GCC 12 mishandles capturing lambdas inside coroutines.
auto hand_over(std::shared_ptr<std::function<Result<void>()>> shared) {
  return [shared](auto handler) {
    // The caller's executor is kept busy until the result is back, so it does not run dry.
    auto caller = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(blocking_threads(), [shared, handler = std::move(handler), caller = std::move(caller)]() mutable {
      Result<void> result = run_guarded(*shared);
      auto executor = caller.get_executor();
      asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
}

}  // namespace

asio::awaitable<Result<void>> run_blocking(std::function<Result<void>()> work) {
  auto initiate = hand_over(std::make_shared<std::function<Result<void>()>>(std::move(work)));
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result<void>)>(std::move(initiate),
                                                                                             asio::use_awaitable);
}

}  // namespace tessaline::tunneld
