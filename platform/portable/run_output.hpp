#pragma once
// What a run of a child gives back, alike on every system: its two captured streams read to
// their ends, the result put together, the text of a passed time limit. Each runner opens its own
// stream type on its own handles and waits for its child in its own way.

#include <chrono>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tessaline/common/error.hpp"
#include "tessaline/platform/process.hpp"

namespace tessaline::platform {

struct CapturedText {
  std::string out;
  std::string err;
};

// Until the end of the stream, an error or a cancellation: what was read so far. A cancellation
// does not throw here, so the runner still gets to its child's end afterwards.
template <typename Stream>
asio::awaitable<std::string> read_to_end(Stream& stream) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::string data;
  char buffer[4096];
  while (true) {
    auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
    data.append(buffer, n);
    if (error) co_return data;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return data;
  }
}

// The child's standard output and error, both read at once: a child blocked writing to the one
// not being read would never end. `Stream` is the system's stream type, opened here on the two
// read ends, which it owns from now on.
template <typename Stream>
asio::awaitable<CapturedText> read_captured(typename Stream::native_handle_type out_end,
                                            typename Stream::native_handle_type err_end) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  Stream out(executor, out_end);
  Stream err(executor, err_end);
  auto [out_text, err_text] = co_await (read_to_end(out) && read_to_end(err));
  co_return CapturedText{std::move(out_text), std::move(err_text)};
}

// The run's result once its child has ended (or could not be waited for).
Result<ProcessOutput> run_output(Result<ExitStatus> status, CapturedText text);

// "timed out after 10 s"; a limit of no whole seconds in milliseconds: "timed out after 250 ms".
std::unexpected<Error> timed_out(std::chrono::milliseconds limit);

}  // namespace tessaline::platform
