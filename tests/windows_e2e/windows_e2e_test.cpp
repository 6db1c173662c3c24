// tessaline-tunneld.exe run under Wine: a client on its named pipe says hello, asks the status,
// connects a standard tunnel through the stand-in wireguard.exe (a real service of the system's
// service manager) and disconnects it.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tessaline/common/pipe_codec.hpp"
#include "tessaline/common/service_names.hpp"
#include "tessaline/platform/paths.hpp"
#include "tessaline/platform/pipe.hpp"
#include "tessaline/platform/process.hpp"
#include "tessaline/platform/service_manager.hpp"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds only a failing run: a loaded machine starts Wine processes slowly.
constexpr auto kPatience = 90s;

std::string test_conf() {
  return "[Interface]\nPrivateKey = cE2eTestPrivateKeyNeverToBeLoggedAAAAAAAAA=\nAddress = 10.8.0.2/32\n\n"
         "[Peer]\nPublicKey = peerkey=\nEndpoint = 203.0.113.7:51820\nAllowedIPs = 0.0.0.0/0\n";
}

class Session {
 public:
  explicit Session(asio::io_context& io) : io_(io) {}

  asio::awaitable<bool> open(const std::string& pipe) {
    asio::steady_timer timer(io_);
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      auto connected = co_await platform::connect_pipe(pipe);
      if (connected) {
        stream_.emplace(std::move(*connected));
        co_return true;
      }
      timer.expires_after(100ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return false;
  }

  asio::awaitable<void> send(std::uint64_t id, protocol::Request request) {
    const std::string line = protocol::format_client_message({id, std::move(request)}) + "\n";
    co_await asio::async_write(*stream_, asio::buffer(line), asio::use_awaitable);
  }

  // Reads lines until one contains the text; the line, or empty when the pipe ended first.
  asio::awaitable<std::string> read_until_line_with(std::string_view text) {
    while (true) {
      auto [error, n] = co_await asio::async_read_until(*stream_, buffer_, '\n',
                                                         asio::experimental::as_tuple(asio::use_awaitable));
      if (error) co_return std::string();
      std::string line(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + n);
      buffer_.consume(n);
      if (line.find(text) != std::string::npos) co_return line;
    }
  }

 private:
  asio::io_context& io_;
  std::optional<platform::PipeStream> stream_;
  asio::streambuf buffer_;
};

bool service_exists(const std::string& name) {
  auto manager = platform::ServiceManager::open(platform::kManagerConnect);
  return manager && manager->open_service(name, platform::kServiceQueryStatus).has_value();
}

TEST(WindowsTunneld, HelloStatusConnectAndDisconnect) {
  const std::string suffix = std::to_string(::GetCurrentProcessId());
  const fs::path data = fs::temp_directory_path() / ("tessaline-e2e-" + suffix);
  fs::create_directories(data);
  const std::string pipe = "\\\\.\\pipe\\tessaline-e2e-" + suffix;
  ::SetEnvironmentVariableW(L"ProgramData", data.wstring().c_str());
  ::SetEnvironmentVariableW(L"TESSALINE_PIPE", std::wstring(pipe.begin(), pipe.end()).c_str());
  const std::string tunnel = "e2e" + suffix;

  asio::io_context io;
  platform::ProcessSpec spec;
  spec.program = *platform::executable_dir() / ".." / "bin" / "tessaline-tunneld.exe";
  spec.args = {"run"};
  auto service = platform::start_process(io.get_executor(), spec);
  ASSERT_TRUE(service.has_value()) << service.error().message;

  std::string hello, status, connected, disconnected;
  bool opened = false;
  asio::steady_timer limit(io, kPatience * 2);
  limit.async_wait([&](std::error_code error) {
    if (!error) io.stop();
  });
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Session session(io);
    opened = co_await session.open(pipe);
    if (!opened) co_return;
    co_await session.send(1, protocol::request::Hello{});
    hello = co_await session.read_until_line_with(R"("request_id":1)");
    co_await session.send(2, protocol::request::Status{});
    status = co_await session.read_until_line_with(R"("request_id":2)");
    co_await session.send(3, protocol::request::Connect{{protocol::Flavor::Standard, tunnel, test_conf(), std::nullopt}});
    connected = co_await session.read_until_line_with(R"("state":"connected")");
    co_await session.send(4, protocol::request::Disconnect{});
    disconnected = co_await session.read_until_line_with(R"("state":"disconnected")");
    limit.cancel();
  }, asio::detached);
  io.run();

  service->kill();
  EXPECT_TRUE(opened);
  EXPECT_EQ(hello, R"({"kind":"response","request_id":1,"response":{"op":"hello","version":"0.2.45"}})" "\n");
  EXPECT_NE(status.find(R"("state":"disconnected")"), std::string::npos) << status;
  EXPECT_NE(connected.find(R"("active":")" + tunnel + "\""), std::string::npos) << connected;
  EXPECT_FALSE(disconnected.empty());
  // The tunnel's service is gone with the disconnect.
  EXPECT_FALSE(service_exists(wireguard_service_name(tunnel)));
  std::error_code ignored;
  fs::remove_all(data, ignored);
}

}  // namespace
}  // namespace tessaline
