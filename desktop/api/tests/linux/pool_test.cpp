// Requests run side by side reuse the pool's connections: a second batch as wide as the first
// opens none of its own (libcurl's pool keeps only 5 unless told otherwise).

#include <gtest/gtest.h>

#include <vector>

#include "support/loopback_http_server.hpp"
#include "tessaline/desktop/api/http_client.hpp"
#include "tessaline/desktop/api/panel_transport.hpp"

namespace tessaline::desktop::api {
namespace {

using Server = testing::LoopbackHttpServer;

TEST(PanelPool, ABatchReusesTheConnectionsOfTheLastOne) {
  constexpr std::size_t kAtOnce = 16;
  Server server;
  // Each batch is answered only once all of it has come in: every request holds a connection.
  for (const char* path : {"/first", "/second"}) {
    auto reply = Server::answer_kept(200, "{}");
    reply.gather = kAtOnce;
    server.reply(path, reply);
  }
  auto client = HttpClient::create(panel_client_settings("0.2.45"));
  ASSERT_TRUE(client) << client.error().message;
  for (const char* path : {"/first", "/second"}) {
    std::vector<PanelRequest> requests(kAtOnce);
    for (auto& request : requests) request.path = path;
    std::size_t answered = 0;
    send_all(**client, server.origin(), requests, kAtOnce, [&](std::size_t, SendOutcome outcome) {
      EXPECT_TRUE(outcome) << outcome.error().message;
      ++answered;
      return true;
    });
    EXPECT_EQ(answered, kAtOnce);
  }
  EXPECT_EQ(server.connections(), kAtOnce);
}

}  // namespace
}  // namespace tessaline::desktop::api
