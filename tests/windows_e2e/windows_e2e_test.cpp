// tessaline-tunneld.exe run under Wine: a client on its named pipe says hello, asks the status,
// connects a standard tunnel through the stand-in wireguard.exe (a real service of the system's
// service manager) and disconnects it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "e2e_support.hpp"
#include "tessaline/common/service_names.hpp"
#include "tessaline/platform/process.hpp"

namespace tessaline::e2e {
namespace {

std::string test_conf() {
  return "[Interface]\nPrivateKey = cE2eTestPrivateKeyNeverToBeLoggedAAAAAAAAA=\nAddress = 10.8.0.2/32\n\n"
         "[Peer]\nPublicKey = peerkey=\nEndpoint = 203.0.113.7:51820\nAllowedIPs = 0.0.0.0/0\n";
}

TEST(WindowsTunneld, HelloStatusConnectAndDisconnect) {
  const std::string suffix = std::to_string(::GetCurrentProcessId());
  const fs::path data = own_data_folder("hello");
  const std::string pipe = own_pipe("hello");
  const std::string tunnel = "e2e" + suffix;

  asio::io_context io;
  auto service = start_tunneld(io);
  ASSERT_TRUE(service.has_value()) << service.error().message;

  std::string hello, status, connected, disconnected;
  bool opened = false;
  asio::steady_timer limit(io, kPatience * 2);
  limit.async_wait([&](std::error_code error) {
    if (!error) io.stop();
  });
  // Built out here: GCC 12 mishandles a request built in the call inside a coroutine.
  const protocol::Request connect =
      protocol::request::Connect{{protocol::Flavor::Standard, tunnel, test_conf(), std::nullopt}};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Session session(io);
    opened = co_await session.open(pipe);
    if (!opened) co_return;
    co_await session.send(1, protocol::request::Hello{});
    hello = co_await session.read_until_line_with(R"("request_id":1)");
    co_await session.send(2, protocol::request::Status{});
    status = co_await session.read_until_line_with(R"("request_id":2)");
    co_await session.send(3, connect);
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
  // The folder, the tunnel's file with its private key and the log: SYSTEM and Administrators only.
  EXPECT_EQ(access_list(data / "Tessaline"), kProtectedFolderList);
  EXPECT_EQ(access_list(data / "Tessaline" / "tunnels"), kProtectedFolderList);
  EXPECT_EQ(access_list(data / "Tessaline" / "tunnels" / (tunnel + ".conf")), kProtectedFileList);
  EXPECT_EQ(access_list(data / "Tessaline" / "tunneld.log"), kProtectedFileList);
  // The tunnel's service is gone with the disconnect.
  EXPECT_FALSE(service_exists(wireguard_service_name(tunnel)));
  std::error_code ignored;
  fs::remove_all(data, ignored);
}

}  // namespace
}  // namespace tessaline::e2e
