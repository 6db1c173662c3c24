#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <optional>
#include <thread>

#include "tessaline/desktop/tunneld_client/pipe_connection.hpp"
#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/pipe.hpp"

namespace tessaline::desktop {
namespace {

using asio::experimental::as_tuple;

// The platform's pipe stream behind blocking calls. Every operation runs on the connection's own
// I/O thread, so a shut-down from any thread is ordered with the reads and writes: it closes the
// stream there, which ends the operation under way and fails every later one at once. (A Windows
// pipe has no shut-down of its own, and a blocking read there would not notice one.)
class PlatformPipeConnection final : public PipeConnection {
 public:
  PlatformPipeConnection(std::unique_ptr<asio::io_context> context, platform::PipeStream stream)
      : context_(std::move(context)),
        stream_(std::move(stream)),
        guard_(context_->get_executor()),
        thread_([this] { context_->run(); }) {}

  ~PlatformPipeConnection() override {
    shut_down();
    guard_.reset();
    thread_.join();
  }

  Result<void> write_all(std::string_view bytes) override {
    auto [error, written] = run([this, bytes]() -> asio::awaitable<std::tuple<std::error_code, std::size_t>> {
      co_return co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), as_tuple(asio::use_awaitable));
    });
    if (error) return fail(text_of(error));
    return {};
  }

  Result<std::size_t> read_some(std::span<char> buffer) override {
    auto [error, got] = run([this, buffer]() -> asio::awaitable<std::tuple<std::error_code, std::size_t>> {
      co_return co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()), as_tuple(asio::use_awaitable));
    });
    // A Windows pipe whose server end went away reports "broken pipe": the end of the stream.
    if (error == asio::error::eof || error == asio::error::broken_pipe) return 0;
    if (error) return fail(text_of(error));
    return got;
  }

  void shut_down() override {
    asio::post(*context_, [this] {
      std::error_code ignored;
      stream_.close(ignored);
    });
  }

 private:
  template <class Operation>
  std::tuple<std::error_code, std::size_t> run(Operation operation) {
    return asio::co_spawn(*context_, operation(), asio::use_future).get();
  }

  static std::string text_of(const std::error_code& error) {
    return error.category() == asio::system_category() ? platform::os_error_text(error.value()) : error.message();
  }

  std::unique_ptr<asio::io_context> context_;
  platform::PipeStream stream_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;  // last: runs once the rest is ready
};

}  // namespace

PipeOpener system_pipe_opener() {
  return []() -> std::expected<std::unique_ptr<PipeConnection>, PipeOpenError> {
    using Kind = PipeOpenError::Kind;
    auto context = std::make_unique<asio::io_context>();
    std::optional<std::expected<platform::PipeStream, PipeOpenError>> stream;
    asio::co_spawn(
        *context, [&]() -> asio::awaitable<void> { stream = co_await platform::connect_pipe(platform::pipe_address()); },
        asio::detached);
    context->run();
    if (!stream) return std::unexpected(PipeOpenError{Kind::Failed, "connect tunneld pipe: no outcome"});
    if (!*stream) {
      auto error = stream->error();
      if (error.kind != Kind::Refused) error.message = "connect tunneld pipe: " + error.message;
      return std::unexpected(std::move(error));
    }
    context->restart();
    return std::make_unique<PlatformPipeConnection>(std::move(context), std::move(**stream));
  };
}

std::expected<void, PipeOpenError> probe_tunneld_pipe(const PipeOpener& open) {
  auto opened = open();
  if (!opened) return std::unexpected(std::move(opened.error()));
  return {};
}

bool service_present(const std::expected<void, PipeOpenError>& probe) {
  return probe || probe.error().kind == PipeOpenError::Kind::Busy;
}

}  // namespace tessaline::desktop
