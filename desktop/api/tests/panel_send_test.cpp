// The panel exchange through the platform's HTTP stack (libcurl here, WinHTTP under Wine) against
// a loopback server: what goes out, the head read before the body, the body cap, redirects
// checked by us and not followed by the stack, time-outs and refused connections.

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>
#include <memory>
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

class PanelSend : public ::testing::Test {
 protected:
  std::shared_ptr<HttpClient> client() {
    auto made = HttpClient::create(panel_client_settings("0.2.45"));
    EXPECT_TRUE(made) << made.error().message;
    return *made;
  }
  static PanelRequest get(std::string path) {
    PanelRequest request;
    request.path = std::move(path);
    return request;
  }
  SendOutcome send_to(const PanelRequest& request) { return send(*client_, server_.origin(), request); }

  Server server_;
  std::shared_ptr<HttpClient> client_ = client();
};

TEST_F(PanelSend, TheRequestCarriesItsHeadersAndBody) {
  server_.reply("/client-portal/devices", Server::answer(201, R"({"id":1})", "Content-Type: application/json\r\n"));
  PanelRequest request = get("/client-portal/devices");
  request.method = Method::Post;
  request.json_body = R"({"label":"laptop"})";
  request.token = "tok.en";
  request.device_id = "3f2b8c1e-9a4d-4c1b-8e0f-0123456789ab";
  const auto reply = send_to(request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, R"({"id":1})");

  server_.reply("/client-portal/plans", Server::answer(200, "[]"));
  ASSERT_TRUE(send_to(get("/client-portal/plans")));

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/client-portal/devices");
  EXPECT_EQ(seen[0].body, R"({"label":"laptop"})");
  auto headers = seen[0].headers;
  EXPECT_EQ(headers["content-type"], "application/json");
  EXPECT_EQ(headers["authorization"], "Bearer tok.en");
  EXPECT_EQ(headers["x-device-id"], "3f2b8c1e-9a4d-4c1b-8e0f-0123456789ab");
  EXPECT_EQ(headers["user-agent"], "TessalineVPN/0.2.45 (Windows)");
  EXPECT_FALSE(headers.contains("cookie"));
  // Without a token and a body: no credentials and no content type.
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_FALSE(seen[1].headers.contains("authorization"));
  EXPECT_FALSE(seen[1].headers.contains("x-device-id"));
  EXPECT_FALSE(seen[1].headers.contains("content-type"));
}

// Header values go out as the bytes they are, whatever the stack. Bytes that are no UTF-8 text
// go out as they are too where the stack can send them (libcurl, recent WinHTTP); where it
// cannot, the call is refused before anything is sent.
TEST_F(PanelSend, HeaderValuesGoOutByteForByte) {
  server_.reply("/client-portal/plans", Server::answer(200, "[]"));
  struct Case {
    std::string token;
    std::string device;
    bool utf8;
  };
  const Case cases[] = {
      {"t\xC3\xA9k", "3f2b8c1e-\xE2\x82\xAC", true},  // "ték", "…-€"
      {"t\xE9k", "id-\x80\x81\x9D\xFF", false},       // Latin-1 "ték" and other lone high bytes
  };
  for (const auto& c : cases) {
    PanelRequest request = get("/client-portal/plans");
    request.token = c.token;
    request.device_id = c.device;
    const auto before = server_.requests().size();
    const auto reply = send_to(request);
    if (!reply && !c.utf8) {
      EXPECT_EQ(reply.error().kind, SendFailure::Kind::Other);
      EXPECT_EQ(server_.requests().size(), before) << "refused, yet sent";
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message;
    auto headers = server_.requests().back().headers;
    EXPECT_EQ(headers["authorization"], "Bearer " + c.token);
    EXPECT_EQ(headers["x-device-id"], c.device);
  }
}

TEST_F(PanelSend, StatusAndRetryAfterComeFromTheHead) {
  server_.reply("/busy", Server::answer(429, R"({"detail":"slow down"})", "Retry-After: 7\r\nSet-Cookie: a=b\r\n"));
  const auto reply = send_to(get("/busy"));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 429);
  EXPECT_EQ(reply->retry_after, "7");
  EXPECT_EQ(reply->body, R"({"detail":"slow down"})");
  // No cookie is kept for the next request.
  ASSERT_TRUE(send_to(get("/busy")));
  EXPECT_FALSE(server_.requests().back().headers.contains("cookie"));
}

// A 401, or a 2xx whose result is not needed, ends at the head: its body may never come.
TEST_F(PanelSend, TheHeadIsReadBeforeTheBody) {
  const auto partial = Server::held("HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\n{\"detail\"");
  server_.reply("/unauthorized", partial);
  PanelRequest request = get("/unauthorized");
  request.total_timeout = 15s;
  const auto start = Clock::now();
  auto reply = send_to(request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 401);
  EXPECT_TRUE(reply->body.empty());

  server_.reply("/marked", Server::held("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nnot yet"));
  request = get("/marked");
  request.method = Method::Post;
  request.result_needed = false;
  request.total_timeout = 15s;
  reply = send_to(request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_LT(Clock::now() - start, 10s);

  // The same 401 with its body wanted waits for it, up to the limit: the body is cut short and
  // the reply counts as one without a body.
  request = get("/unauthorized");
  request.unauthorized_is_final = false;
  request.total_timeout = 1s;
  reply = send_to(request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 401);
  EXPECT_TRUE(reply->body.empty());
}

TEST_F(PanelSend, BodiesAreCappedAt4MiB) {
  server_.reply("/at-cap", Server::answer(200, std::string(kMaxBodyBytes, ' ')));
  server_.reply("/over-cap", Server::answer(200, std::string(kMaxBodyBytes + 1, ' ')));
  server_.reply("/error-over-cap", Server::answer(500, std::string(kMaxBodyBytes + 1, ' ')));
  const auto at = send_to(get("/at-cap"));
  ASSERT_TRUE(at) << at.error().message;
  EXPECT_EQ(at->body.size(), kMaxBodyBytes);
  const auto over = send_to(get("/over-cap"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "response body larger than 4 MiB");
  const auto error = send_to(get("/error-over-cap"));
  ASSERT_TRUE(error) << error.error().message;
  EXPECT_EQ(error->status, 500);
  EXPECT_TRUE(error->body.empty());
}

TEST_F(PanelSend, RedirectsAreCheckedHereNotFollowedByTheStack) {
  // Off loopback over http: refused before any second request.
  server_.reply("/away", Server::answer(302, "", "Location: http://panel.example.test/away\r\n"));
  const auto refused = send_to(get("/away"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SendFailure::Kind::Other);
  EXPECT_EQ(refused.error().message, "redirect to a http URL refused: only https is followed");
  EXPECT_EQ(server_.requests().size(), 1u);

  // On the same origin: followed by us, a POST turned into a GET by a 303.
  server_.reply("/moved", Server::answer(303, "", "Location: /moved/here?x=1\r\n"));
  server_.reply("/moved/here", Server::answer(200, "[]"));
  PanelRequest request = get("/moved");
  request.method = Method::Post;
  request.json_body = "{}";
  const auto followed = send_to(request);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->body, "[]");
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].target, "/moved/here?x=1");
  EXPECT_TRUE(seen[2].body.empty());

  // A 3xx without a Location is a reply like any other.
  server_.reply("/bare", Server::answer(301, "gone"));
  const auto bare = send_to(get("/bare"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 301);
}

// A POST redirected with 307 or 308 keeps its method and body: to another origin (here another
// port) that would hand the body, a password say, to a host it was never meant for. Refused with
// nothing sent there; on the same origin, and as a GET after a 303, it goes on.
TEST_F(PanelSend, APostIsNeverRedirectedToAnotherOrigin) {
  Server other;
  other.reply("/catch", Server::answer(200, "{}"));
  for (const int status : {307, 308}) {
    server_.reply("/client-portal/auth/login",
                  Server::answer(status, "", "Location: " + other.origin() + "/catch\r\n"));
    PanelRequest request = get("/client-portal/auth/login");
    request.method = Method::Post;
    request.json_body = R"({"email":"a@b.c","password":"secret"})";
    const auto outcome = send_to(request);
    ASSERT_FALSE(outcome) << status;
    EXPECT_EQ(outcome.error().kind, SendFailure::Kind::Other) << status;
    EXPECT_TRUE(map_send_error(outcome.error()).is<CommandError::Network>()) << status;
    EXPECT_TRUE(other.requests().empty()) << status;
  }

  server_.reply("/client-portal/auth/login", Server::answer(307, "", "Location: /client-portal/auth/login2\r\n"));
  server_.reply("/client-portal/auth/login2", Server::answer(200, "{}"));
  PanelRequest request = get("/client-portal/auth/login");
  request.method = Method::Post;
  request.json_body = R"({"password":"secret"})";
  ASSERT_TRUE(send_to(request));
  EXPECT_EQ(server_.requests().back().method, "POST");
  EXPECT_EQ(server_.requests().back().body, R"({"password":"secret"})");

  server_.reply("/client-portal/auth/login", Server::answer(303, "", "Location: " + other.origin() + "/catch\r\n"));
  ASSERT_TRUE(send_to(request));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].method, "GET");
  EXPECT_TRUE(other.requests()[0].body.empty());
}

TEST_F(PanelSend, ASilentServerTimesOut) {
  server_.reply("/silent", Server::held());
  PanelRequest request = get("/silent");
  request.total_timeout = 1s;
  const auto start = Clock::now();
  const auto outcome = send_to(request);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, SendFailure::Kind::Timeout) << outcome.error().message;
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(PanelSend, NothingListeningIsAConnectFailure) {
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  const auto outcome = send(*client_, "http://127.0.0.1:" + std::to_string(port), get("/x"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, SendFailure::Kind::Connect) << outcome.error().message;
  EXPECT_FALSE(outcome.error().message.empty());
}

// Side by side: each outcome reaches `done` on the calling thread, and after a false from it
// nothing more is reported.
TEST_F(PanelSend, SendAllReportsEachOnTheCallingThreadUntilToldToStop) {
  server_.reply("/fast", Server::answer(200, "1"));
  server_.reply("/slow", Server::held());
  std::vector<PanelRequest> requests = {get("/slow"), get("/fast"), get("/fast"), get("/slow")};
  for (auto& request : requests) request.total_timeout = 2s;
  const auto caller = std::this_thread::get_id();
  std::vector<std::size_t> reported;
  send_all(*client_, server_.origin(), requests, 4, [&](std::size_t i, SendOutcome outcome) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_TRUE(outcome) << i;
    reported.push_back(i);
    return reported.size() < 2;
  });
  ASSERT_EQ(reported.size(), 2u);
  for (const auto i : reported) EXPECT_EQ(requests[i].path, "/fast");

  // Without a stop every request is reported once, a failed one too.
  reported.clear();
  send_all(*client_, server_.origin(), requests, 3, [&](std::size_t i, SendOutcome outcome) {
    EXPECT_EQ(outcome.has_value(), requests[i].path == "/fast") << i;
    reported.push_back(i);
    return true;
  });
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::size_t>{0, 1, 2, 3}));
}


// At quit the client is stopped: a call made afterwards fails at once, as a cancelled one does,
// and nothing reaches the server.
TEST_F(PanelSend, AStoppedClientRefusesNewCallsAtOnce) {
  server_.reply("/plans", Server::answer(200, "[]"));
  ASSERT_TRUE(send_to(get("/plans")));
  client_->stop();

  const auto start = Clock::now();
  const auto refused = send_to(get("/plans"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SendFailure::Kind::Other);
  EXPECT_TRUE(map_send_error(refused.error()).is<CommandError::Network>());
  const std::vector<PanelRequest> requests(3, get("/plans"));
  std::size_t failed = 0;
  send_all(*client_, server_.origin(), requests, 3, [&](std::size_t, SendOutcome outcome) {
    failed += outcome ? 0 : 1;
    return true;
  });
  EXPECT_EQ(failed, requests.size());
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
}  // namespace tessaline::desktop::api
