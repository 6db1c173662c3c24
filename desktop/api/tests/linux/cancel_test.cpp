// libcurl notices a cancelled hop while it waits for the reply, so an abandoned request does not
// hold up send_all. WinHTTP's blocking calls see a stop only between their steps (its asynchronous
// mode, which could cancel at any step, hung now and then under Wine when tried).

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "support/loopback_http_server.hpp"
#include "tessaline/desktop/api/http_client.hpp"
#include "tessaline/desktop/api/panel_transport.hpp"

namespace tessaline::desktop::api {
namespace {

using namespace std::chrono_literals;
using Server = testing::LoopbackHttpServer;

TEST(PanelSendAll, AStopCancelsTheRequestsStillWaiting) {
  Server server;
  server.reply("/fast", Server::answer(200, "1"));
  server.reply("/slow", {"", true});
  auto client = HttpClient::create(panel_client_settings("0.2.45"));
  ASSERT_TRUE(client);
  std::vector<PanelRequest> requests(3);
  requests[0].path = "/slow";
  requests[1].path = "/fast";
  requests[2].path = "/slow";
  for (auto& request : requests) request.total_timeout = 30s;
  const auto start = std::chrono::steady_clock::now();
  int reported = 0;
  send_all(**client, server.origin(), requests, 3, [&](std::size_t i, SendOutcome) {
    EXPECT_EQ(i, 1u);
    ++reported;
    return false;
  });
  EXPECT_EQ(reported, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

}  // namespace
}  // namespace tessaline::desktop::api
