// A panel command end to end through the platform's HTTP stack (libcurl here, WinHTTP under
// Wine) against a loopback server: the public branding call, which needs no saved session, with
// every kind of outcome mapped to the command's reply.

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "support/loopback_http_server.hpp"
#include "tessaline/desktop/api/http_client.hpp"

namespace tessaline::desktop::commands {
namespace {

using namespace std::chrono_literals;
using Server = tessaline::testing::LoopbackHttpServer;
using testing::error_of;
using testing::value_of;

std::shared_ptr<api::HttpClient> client(std::chrono::milliseconds total = 20s,
                                        std::chrono::milliseconds probe = 5s) {
  api::HttpClientSettings settings = api::panel_client_settings("0.2.45");
  settings.total_timeout = total;
  settings.probe_timeout = probe;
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
  EXPECT_EQ(error_of(branding(Server::held())), R"({"code":"panel_unreachable"})") << "a silent server";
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

void sign_in(testing::Harness& harness) {
  auto state = harness.managed->state();
  std::lock_guard lock(state->auth_mutex);
  state->auth.session = PersistedSession{"tok.en", 1, "user", "user@example.test", 0, 3600};
}

// The two lists are asked at once; when one fails, the other, still waiting, is cancelled at
// once instead of running out its limit.
TEST(PanelOverTheStack, AFailedListEndsTheOtherAtOnce) {
  Server server;
  testing::Harness harness(server.origin());
  harness.managed->state()->client = client(20s);
  sign_in(harness);
  struct Case {
    const char* failing;
    Server::Reply reply;
    const char* held;
    const char* error;
  };
  const Case cases[] = {
      {"/client-portal/devices", Server::answer(500, R"({"detail":"down"})"), "/client-portal/servers",
       R"({"code":"panel","data":{"detail":"down","status":500}})"},
      // A server list that does not decode is a failure as soon as it is in.
      {"/client-portal/servers", Server::answer(200, R"([{"id":1,"name":"a"},1])"), "/client-portal/devices",
       R"({"code":"network","data":{"message":"error decoding response body"}})"},
  };
  for (const auto& c : cases) {
    server.reply(c.failing, c.reply);
    server.reply(c.held, Server::held());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(harness.call("list_devices")), c.error) << c.failing;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.failing;
  }
}

// Every probe starts at once and ends at the probe limit: silent servers listed first neither
// hold back those after them nor add a limit each; the answers that came in time are kept. The
// limit is long enough for a busy machine (Wine) to start all 42; in turn they would take 40 of it.
TEST(PanelOverTheStack, SilentServersFirstDoNotHoldBackTheOthers) {
  Server server;
  testing::Harness harness(server.origin());
  harness.managed->state()->client = client(60s, 8s);
  sign_in(harness);
  std::string ids = "[";
  for (int id = 100; id < 140; ++id) {
    server.reply("/client-portal/servers/" + std::to_string(id) + "/probe", Server::held());
    ids += std::to_string(id) + ",";
  }
  ids += "1,2]";
  server.reply("/client-portal/servers/1/probe", Server::answer(200, R"({"rtt_ms":7})"));
  server.reply("/client-portal/servers/2/probe", Server::answer(200, R"({"rtt_ms":9})"));
  const auto start = std::chrono::steady_clock::now();
  const auto reply = harness.call("probe_endpoints", R"({"serverIds":)" + ids + "}", 90s);
  const auto took = std::chrono::steady_clock::now() - start;
  const auto result = nlohmann::json::parse(value_of(reply), nullptr, false);
  ASSERT_TRUE(result.is_object()) << value_of(reply) << error_of(reply);
  EXPECT_EQ(result.size(), 42u);
  EXPECT_EQ(result["1"], 7);
  EXPECT_EQ(result["2"], 9);
  for (int id = 100; id < 140; ++id) EXPECT_TRUE(result[std::to_string(id)].is_null()) << id;
  EXPECT_GE(took, 8s);
  EXPECT_LT(took, 30s);  // 8 s and the time to start; a limit per probe in turn takes 320 s
}

// The limit of 256 counts distinct ids: repeats are probed once and do not count.
TEST(PanelOverTheStack, ProbeLimitCountsDistinctIds) {
  Server server;
  testing::Harness harness(server.origin());
  // a limit no busy machine reaches, so every distinct id is asked
  harness.managed->state()->client = client(60s, 45s);
  sign_in(harness);
  std::string ids = "[";
  for (int i = 0; i < 256; ++i) ids += std::to_string(i) + ",";
  ids += "0,1,2,3,255]";
  const auto result = nlohmann::json::parse(
      value_of(harness.call("probe_endpoints", R"({"serverIds":)" + ids + "}", 90s)), nullptr, false);
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result.size(), 256u);
  // Wait until no more arrive: no id is ever asked twice.
  const auto settled = [&] {
    auto seen = server.requests().size();
    for (;;) {
      std::this_thread::sleep_for(500ms);
      const auto now = server.requests().size();
      if (now == seen) return now;
      seen = now;
    }
  };
  const auto sent = settled();
  EXPECT_EQ(sent, 256u);
  std::set<std::string> paths;
  for (const auto& request : server.requests()) paths.insert(request.target);
  EXPECT_EQ(paths.size(), sent);

  ids.replace(ids.size() - 1, 1, ",256]");
  EXPECT_TRUE(error_of(harness.call("probe_endpoints", R"({"serverIds":)" + ids + "}")).starts_with(R"({"code":"internal")"));
  EXPECT_EQ(settled(), sent);
}

}  // namespace
}  // namespace tessaline::desktop::commands
