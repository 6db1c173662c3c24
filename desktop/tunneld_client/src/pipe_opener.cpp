#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>
#include <optional>
#include <asio/write.hpp>

#include "tessaline/desktop/tunneld_client/pipe_connection.hpp"
#include "tessaline/platform/pipe.hpp"

namespace tessaline::desktop {
namespace {

// The platform's pipe stream used with blocking calls from the client's own threads.
class PlatformPipeConnection final : public PipeConnection {
 public:
  PlatformPipeConnection(std::unique_ptr<asio::io_context> context, platform::PipeStream stream)
      : context_(std::move(context)), stream_(std::move(stream)) {}

  Result<void> write_all(std::string_view bytes) override {
    asio::error_code error;
    asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), error);
    if (error) return fail(error.message());
    return {};
  }

  Result<std::size_t> read_some(std::span<char> buffer) override {
    asio::error_code error;
    auto got = stream_.read_some(asio::buffer(buffer.data(), buffer.size()), error);
    if (error == asio::error::eof) return 0;
    if (error) return fail(error.message());
    return got;
  }

  void shut_down() override {
    asio::error_code ignored;
    stream_.shutdown(platform::PipeStream::shutdown_both, ignored);
  }

 private:
  std::unique_ptr<asio::io_context> context_;  // outlives the stream
  platform::PipeStream stream_;
};

}  // namespace

PipeOpener system_pipe_opener() {
  return []() -> Result<std::unique_ptr<PipeConnection>> {
    auto context = std::make_unique<asio::io_context>();
    std::optional<Result<platform::PipeStream>> stream;
    asio::co_spawn(
        *context, [&]() -> asio::awaitable<void> { stream = co_await platform::connect_pipe(platform::pipe_address()); },
        asio::detached);
    context->run();
    if (!stream) return fail("connect tunneld pipe: no outcome");
    if (!*stream) return fail("connect tunneld pipe: " + stream->error().message);
    context->restart();
    return std::make_unique<PlatformPipeConnection>(std::move(context), std::move(**stream));
  };
}

bool probe_tunneld_pipe(const PipeOpener& open) { return open().has_value(); }

}  // namespace tessaline::desktop
