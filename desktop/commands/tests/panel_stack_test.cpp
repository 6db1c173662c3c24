// A panel command end to end through the platform's HTTP stack (libcurl here, WinHTTP under
// Wine) against a loopback server: the public branding call, which needs no saved session, with
// every kind of outcome mapped to the command's reply.

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <string>

#include "harness.hpp"
#include "support/loopback_http_server.hpp"
#include "tessaline/desktop/api/http_client.hpp"

namespace tessaline::desktop::commands {
namespace {

using namespace std::chrono_literals;
using Server = tessaline::testing::LoopbackHttpServer;
using testing::error_of;
using testing::value_of;

std::shared_ptr<api::HttpClient> client(std::chrono::milliseconds total = 20s) {
  api::HttpClientSettings settings = api::panel_client_settings("0.2.45");
  settings.total_timeout = total;
  return *api::HttpClient::create(settings);
}

TEST(PanelOverTheStack, BrandingOutcomes) {
  Server server;
  testing::Harness harness(server.origin());
  harness.managed->state()->client = client();
  const auto branding = [&](Server::Reply reply) {
    server.reply("/api/v1/public/branding", std::move(reply));
    return harness.call("get_branding");
  };

  const auto ok = branding(Server::answer(200, R"({"branding_app_name":"Tessaline","extra":1})"));
  EXPECT_NE(value_of(ok).find(R"("branding_app_name":"Tessaline")"), std::string::npos) << value_of(ok);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "TessalineVPN/0.2.45 (Windows)");
  EXPECT_FALSE(seen[0].headers.contains("authorization"));

  struct Case {
    const char* what;
    Server::Reply reply;
    std::string error;
  };
  const Case cases[] = {
      {"500 with a message", Server::answer(500, R"({"message":"boom"})"),
       R"({"code":"panel","data":{"detail":"boom","status":500}})"},
      {"502 with a page", Server::answer(502, "<html>bad gateway</html>"),
       R"({"code":"panel","data":{"detail":"HTTP 502","status":502}})"},
      {"401 read like any other status", Server::answer(401, R"({"detail":"no"})"),
       R"({"code":"panel","data":{"detail":"no","status":401}})"},
      {"2xx that does not decode", Server::answer(200, "[1]"),
       R"({"code":"network","data":{"message":"error decoding response body"}})"},
      {"a redirect off loopback over http", Server::answer(307, "", "Location: http://panel.example.test/b\r\n"),
       R"({"code":"network","data":{"message":"redirect to a http URL refused: only https is followed"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(branding(c.reply)), c.error) << c.what;

  harness.managed->state()->client = client(1s);
  EXPECT_EQ(error_of(branding({"", true})), R"({"code":"panel_unreachable"})") << "a silent server";
}

TEST(PanelOverTheStack, NothingListeningIsUnreachable) {
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  testing::Harness harness("http://127.0.0.1:" + std::to_string(port));
  harness.managed->state()->client = client();
  EXPECT_EQ(error_of(harness.call("get_branding")), R"({"code":"panel_unreachable"})");
}

}  // namespace
}  // namespace tessaline::desktop::commands
