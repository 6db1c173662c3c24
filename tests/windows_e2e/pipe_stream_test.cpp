// The service's side of a pipe connection under Wine: ending the read of a session must not
// take a write under way with it (the last status a client gets when the service ends).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>

#include "e2e_support.hpp"
#include "pipe/byte_stream.hpp"

namespace tessaline::e2e {
namespace {

using ServerStream = tunneld::pipe::AsioByteStream<platform::PipeStream>;

// Coroutines take the stream as a parameter: a lambda's captures die with the lambda.
asio::awaitable<void> read_one_byte(std::shared_ptr<ServerStream> server, std::optional<asio::error_code>& end) {
  char byte = 0;
  end = (co_await server->read_some(asio::buffer(&byte, 1))).first;
}

asio::awaitable<void> write_block(std::shared_ptr<ServerStream> server, const std::string& block,
                                  std::optional<asio::error_code>& end) {
  end = co_await server->write_all(asio::buffer(block));
}

TEST(WindowsPipeStream, StoppingTheReadLeavesAWriteUnderWayWhole) {
  const std::string name = "\\\\.\\pipe\\tessaline-e2e-stop-read-" + std::to_string(::GetCurrentProcessId());
  asio::io_context io;
  auto listener = platform::PipeListener::create(io.get_executor(), name);
  ASSERT_TRUE(listener.has_value()) << listener.error().message;

  // More than the pipe's buffer: the write stays under way until the client reads.
  const std::string block(1024 * 1024, 'x');
  std::optional<asio::error_code> write_end;
  std::optional<asio::error_code> read_end;
  std::size_t received = 0;
  asio::steady_timer limit(io, kPatience);
  limit.async_wait([&](std::error_code error) {
    if (!error) io.stop();
  });
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto accepted = co_await listener->accept();
    if (!accepted) co_return;
    auto server = std::make_shared<ServerStream>(std::move(*accepted));
    asio::co_spawn(io, read_one_byte(server, read_end), asio::detached);
    asio::co_spawn(io, write_block(server, block, write_end), asio::detached);
    asio::steady_timer pause(io, std::chrono::milliseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
    server->stop_reading();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto client = co_await platform::connect_pipe(name);
    if (!client) co_return;
    asio::steady_timer pause(io, std::chrono::milliseconds(500));  // after the read was stopped
    co_await pause.async_wait(asio::use_awaitable);
    std::string got(block.size(), '\0');
    auto [error, n] = co_await asio::async_read(*client, asio::buffer(got), asio::experimental::as_tuple(asio::use_awaitable));
    received = n;
    while (!write_end || !read_end) {
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::use_awaitable);
    }
    limit.cancel();
  }, asio::detached);
  io.run();

  ASSERT_TRUE(write_end.has_value());
  EXPECT_FALSE(*write_end) << write_end->message();
  EXPECT_EQ(received, block.size());
  ASSERT_TRUE(read_end.has_value());
  EXPECT_EQ(*read_end, asio::error::eof);
}

}  // namespace
}  // namespace tessaline::e2e
