// The tests' own client on a pipe: a connect request, with its configuration's text, is sent whole
// and leaves the program's heap as it found it. Built in a braced list inside the co_await
// expression, GCC 12 freed that text twice: once as the send formatted its line, after which the
// write's own operation took the block, and again once the send had returned, while asio kept the
// block for its next operation. The heap then gave it to a text of the program as well, and the
// answer's read was set up over that text. So the tests build their requests outside coroutines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "e2e_support.hpp"

namespace tessaline::e2e {
namespace {

std::string long_conf() {
  return "[Interface]\nPrivateKey = hE2eTestPrivateKeyNeverToBeLoggedAAAAAAAAA=\nAddress = 10.9.0.4/32\n"
         "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 0\nS2 = 0\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n\n"
         "[Peer]\nPublicKey = peerkey=\nEndpoint = 203.0.113.11:51820\nAllowedIPs = 0.0.0.0/0\n";
}

constexpr std::size_t kTexts = 16;
constexpr std::string_view kAnswer = R"({"kind":"event","event":{"op":"state_changed","state":"failed"}})" "\n";

TEST(WindowsE2eSession, AConnectRequestIsSentWholeAndFreesItsTextOnce) {
  const std::string name = "\\\\.\\pipe\\tessaline-e2e-request-" + std::to_string(::GetCurrentProcessId());
  asio::io_context io;
  auto listener = platform::PipeListener::create(io.get_executor(), name);
  ASSERT_TRUE(listener.has_value()) << listener.error().message;

  const std::size_t size = long_conf().size();
  std::string received, answer;
  bool sent = false;
  std::vector<std::string> texts;  // of the configuration's size, made once the send has returned
  texts.reserve(kTexts);
  asio::steady_timer limit(io, kPatience);
  limit.async_wait([&](std::error_code error) {
    if (!error) io.stop();
  });
  const protocol::Request connect =
      protocol::request::Connect{{protocol::Flavor::Amnezia, "heap", long_conf(), std::nullopt}};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto accepted = co_await listener->accept();
    if (!accepted) co_return;
    asio::streambuf buffer;
    const auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
    auto [error, n] = co_await asio::async_read_until(*accepted, buffer, '\n', as_tuple);
    if (error) co_return;
    received.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
    buffer.consume(n);
    co_await asio::async_write(*accepted, asio::buffer(kAnswer), as_tuple);
    // Open until the client leaves, so the answer is not taken away unread.
    co_await asio::async_read_until(*accepted, buffer, '\n', as_tuple);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Session session(io);
    if (!co_await session.open(name)) co_return;
    sent = co_await session.send(1, connect);
    // A block freed a second time goes to one of these while asio still holds it.
    for (std::size_t i = 0; i < kTexts; ++i) texts.emplace_back(size, static_cast<char>('a' + i));
    answer = co_await session.read_until_line_with(R"("kind":"event")");
    limit.cancel();
  }, asio::detached);
  io.run();

  ASSERT_TRUE(sent) << "the client never sent its request";
  ASSERT_EQ(texts.size(), kTexts);
  for (std::size_t i = 0; i < kTexts; ++i) {
    EXPECT_EQ(texts[i], std::string(size, static_cast<char>('a' + i))) << "text " << i << " was written over";
  }
  EXPECT_EQ(received, protocol::format_client_message({1, connect}) + "\n");
  EXPECT_EQ(answer, kAnswer);
}

}  // namespace
}  // namespace tessaline::e2e
