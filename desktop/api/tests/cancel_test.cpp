// A stop ends the requests in flight inside the stack's blocking steps (libcurl here, WinHTTP
// under Wine), so an abandoned request does not hold up send_all, and quit does not wait for a
// silent server.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "support/loopback_http_server.hpp"
#include "tessaline/desktop/api/http_client.hpp"
#include "tessaline/desktop/api/panel_errors.hpp"
#include "tessaline/desktop/api/panel_transport.hpp"

namespace tessaline::desktop::api {
namespace {

using namespace std::chrono_literals;
using Server = testing::LoopbackHttpServer;

TEST(PanelSendAll, AStopCancelsTheRequestsStillWaiting) {
  Server server;
  server.reply("/fast", Server::answer(200, "1"));
  server.reply("/slow", Server::held());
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


// Quit stops the client while panel calls wait for a server that never answers: each ends soon
// as cancelled, mapped as any cancelled request, instead of running out its time limit.
TEST(PanelClientStop, EndsTheCallsInFlight) {
  using Clock = std::chrono::steady_clock;
  Server server;
  server.reply("/silent", Server::held());
  auto client = HttpClient::create(panel_client_settings("0.2.45"));
  ASSERT_TRUE(client);
  PanelRequest request;
  request.path = "/silent";
  request.total_timeout = 40s;
  const std::vector<PanelRequest> batch(2, request);

  auto single = std::async(std::launch::async, [&] { return send(**client, server.origin(), request); });
  auto side_by_side = std::async(std::launch::async, [&] {
    std::vector<SendOutcome> outcomes;
    send_all(**client, server.origin(), batch, 2, [&](std::size_t, SendOutcome outcome) {
      outcomes.push_back(std::move(outcome));
      return true;
    });
    return outcomes;
  });
  // Stopped only once all three requests have reached the server.
  for (const auto limit = Clock::now() + 30s; server.requests().size() < 3 && Clock::now() < limit;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server.requests().size(), 3u);

  (*client)->stop();
  ASSERT_EQ(single.wait_for(15s), std::future_status::ready);
  ASSERT_EQ(side_by_side.wait_for(15s), std::future_status::ready);
  std::vector<SendOutcome> outcomes = side_by_side.get();
  outcomes.push_back(single.get());
  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& outcome : outcomes) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, SendFailure::Kind::Other) << outcome.error().message;
    EXPECT_EQ(map_send_error(outcome.error()), CommandError(CommandError::Network{outcome.error().message}));
  }
}

}  // namespace
}  // namespace tessaline::desktop::api
