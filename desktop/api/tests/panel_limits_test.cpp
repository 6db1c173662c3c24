// The time limits hold inside the stack's blocking steps, on every stack (libcurl here, WinHTTP
// under Wine): a head or a body trickled a byte at a time ends at the request's limit, a TLS
// handshake that never answers at the connect limit, and each is a time-out, mapped to
// panel_unreachable.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/loopback_http_server.hpp"
#include "tessaline/desktop/api/http_client.hpp"
#include "tessaline/desktop/api/panel_errors.hpp"
#include "tessaline/desktop/api/panel_transport.hpp"

namespace tessaline::desktop::api {
namespace {

using namespace std::chrono_literals;
using Server = testing::LoopbackHttpServer;
using Clock = std::chrono::steady_clock;

std::shared_ptr<HttpClient> client_with(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  HttpClientSettings settings = panel_client_settings("0.2.45");
  settings.connect_timeout = connect;
  settings.total_timeout = total;
  auto made = HttpClient::create(settings);
  EXPECT_TRUE(made) << made.error().message;
  return *made;
}

TEST(PanelLimits, ATrickledReplyEndsAtTheRequestsLimit) {
  Server server;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Padding: " + std::string(100, 'p') +
                           "\r\nContent-Length: 200\r\n\r\n";
  const std::string body(200, ' ');
  // A byte every 100 ms: the head alone takes about 15 s, the body 20 s.
  server.reply("/head", Server::trickle("", head + body));
  server.reply("/body", Server::trickle(head, body));
  const auto client = client_with(8s, 20s);

  for (const std::string path : {"/head", "/body"}) {
    PanelRequest request;
    request.path = path;
    request.total_timeout = 1500ms;
    const auto start = Clock::now();
    const auto outcome = send(*client, server.origin(), request);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(outcome) << path << ": status " << outcome->status;
    EXPECT_EQ(outcome.error().kind, SendFailure::Kind::Timeout) << path << ": " << outcome.error().message;
    EXPECT_EQ(map_send_error(outcome.error()), CommandError(CommandError::PanelUnreachable{})) << path;
    EXPECT_GE(took, 1400ms) << path;
    EXPECT_LT(took, 5s) << path;
  }
}

// The loopback server waits for a request head that a TLS client never sends: the handshake
// stalls, and the connect limit, not the request's, ends it.
TEST(PanelLimits, AStalledTlsHandshakeEndsAtTheConnectLimit) {
  Server server;
  const auto client = client_with(1s, 20s);
  PanelRequest request;
  request.path = "/x";
  const auto start = Clock::now();
  const auto outcome = send(*client, "https://127.0.0.1:" + std::to_string(server.port()), request);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(outcome) << "status " << outcome->status;
  EXPECT_EQ(map_send_error(outcome.error()), CommandError(CommandError::PanelUnreachable{}))
      << outcome.error().message;
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace tessaline::desktop::api
