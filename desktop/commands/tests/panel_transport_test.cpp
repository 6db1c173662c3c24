// The common steps of every panel call against the stand-in over HTTPS: status and transport
// mapping, the header check, the body cap and redirects.

#include "panel_fixture.hpp"

namespace tessaline::desktop::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::error_of;
using testing::PanelTest;
using testing::value_of;

using PanelCalls = PanelTest;

constexpr const char* kUnauthorized = R"({"code":"unauthorized"})";
constexpr const char* kUnreachable = R"({"code":"panel_unreachable"})";

// Runs without sign_in(): each of the eleven panel commands must fail with the bare unauthorized
// error, and the request log must stay empty afterwards, so the missing session is caught before
// any request is built.
TEST_F(PanelCalls, WithoutASessionNothingIsSent) {
  const std::pair<const char*, const char*> calls[] = {
      {"validate_session", "{}"},       {"list_devices", "{}"},
      {"create_device", R"({"label":"a"})"}, {"probe_endpoints", R"({"serverIds":[1,2]})"},
      {"list_plans", "{}"},             {"subscribe", R"({"tier":"pro"})"},
      {"list_notifications", "{}"},     {"mark_notification_read", R"({"id":1})"},
      {"mark_all_notifications_read", "{}"}, {"list_support_messages", "{}"},
      {"send_support_message", R"({"text":"hi"})"},
  };
  for (const auto& [command, args] : calls) EXPECT_EQ(error_of(call(command, args)), kUnauthorized) << command;
  EXPECT_TRUE(panel().requests().empty());
}

// Each case scripts one reply for the GET that validate_session sends and checks the exact error
// it maps to. A body message becomes the detail (500 gives "boom"), while a non-JSON page falls
// back to "HTTP 502". A 2xx body that is not the expected record, or a JSON null, is a decoding
// failure reported as network.
TEST_F(PanelCalls, StatusMapping) {
  sign_in();
  struct Case {
    const char* what;
    json script;
    std::string error;
  };
  // web_form carries only the nested detail.code; both_forms adds the flat error field. Only the
  // second maps to device_not_authorized, and the first falls back to a plain panel error with
  // "HTTP 403".
  const json web_form = {{"detail", {{"code", "DEVICE_NOT_AUTHORIZED"}}}};
  json both_forms = web_form;
  both_forms["error"] = "device_not_authorized";
  const Case cases[] = {
      {"401 with a detail", {{"status", 401}, {"body", {{"detail", "expired"}}}}, kUnauthorized},
      {"403 naming the device", {{"status", 403}, {"body", both_forms}}, R"({"code":"device_not_authorized"})"},
      {"403 in the web form only", {{"status", 403}, {"body", web_form}},
       R"({"code":"panel","data":{"detail":"HTTP 403","status":403}})"},
      {"500 with a message", {{"status", 500}, {"body", {{"message", "boom"}}}},
       R"({"code":"panel","data":{"detail":"boom","status":500}})"},
      {"502 with a page", {{"status", 502}, {"bodyText", "<html>bad gateway</html>"}},
       R"({"code":"panel","data":{"detail":"HTTP 502","status":502}})"},
      {"2xx that is not the record", {{"status", 200}, {"body", {{"id", 1}}}},
       R"({"code":"network","data":{"message":"error decoding response body"}})"},
      {"2xx null", {{"status", 200}, {"bodyText", "null"}, {"headers", {{"content-type", "application/json"}}}},
       R"({"code":"network","data":{"message":"error decoding response body"}})"},
  };
  // These scripts are not marked persistent, so each is expected to answer only the one call that
  // follows it.
  for (const auto& c : cases) {
    json script = c.script;
    // Method and path are filled in here so the cases need only state the reply; validate_session
    // reads /client-portal/subscription.
    script["method"] = "GET";
    script["path"] = "/client-portal/subscription";
    panel().script(script);
    EXPECT_EQ(error_of(call("validate_session")), c.error) << c.what;
  }
}

TEST_F(PanelCalls, TransportFailures) {
  sign_in();
  // A dropped connection after the request: network with the client's text. A POST is sent
  // exactly once.
  panel().script({{"path", "/client-portal/support/send"}, {"drop", true}, {"persistent", true}});
  const auto dropped = call("send_support_message", R"({"text":"hi"})");
  // One logged request shows the POST was not retried after the connection dropped.
  EXPECT_EQ(panel().requests("/client-portal/support/send").size(), 1u);
  auto error = json::parse(error_of(dropped), nullptr, false);
  // When the error is not JSON, the value and rejection texts are printed to show what came back
  // instead.
  ASSERT_TRUE(error.is_object()) << value_of(dropped) << testing::rejection_of(dropped);
  EXPECT_EQ(error["code"], "network");
  EXPECT_FALSE(error["data"]["message"].get<std::string>().empty());

  panel().script({{"path", "/client-portal/subscription"}, {"drop", true}, {"persistent", true}});
  EXPECT_TRUE(error_of(call("validate_session")).starts_with(R"({"code":"network")"));
  // The persistent drop would otherwise keep answering the cases below, so every script is cleared
  // here.
  panel().http("DELETE", "/__control/scripts");

  // A malformed reply.
  panel().script({{"path", "/client-portal/subscription"}, {"raw", "garbage\r\n\r\n"}});
  EXPECT_TRUE(error_of(call("validate_session")).starts_with(R"({"code":"network")"));

  // A reply slower than the total limit.
  use_client(testing::test_client(1s));
  panel().script({{"path", "/client-portal/subscription"}, {"delayMs", 3000}, {"passThrough", true}});
  EXPECT_EQ(error_of(call("validate_session")), kUnreachable);

  // A 401 is taken from the head: its body may never come.
  panel().script({{"path", "/client-portal/subscription"},
                  {"raw", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\n{\"detail\""}});
  // Content-Length promises 100 bytes but only a few follow, so this passes only if the status
  // line is acted on without waiting for the body.
  EXPECT_EQ(error_of(call("validate_session")), kUnauthorized);

  // A certificate from an authority the client does not trust.
  use_client(testing::test_client(20s, /*trust_test_ca=*/false));
  EXPECT_EQ(error_of(call("validate_session")), kUnreachable);

  // Nothing listening.
  state().base_url = "https://127.0.0.1:1";
  use_client(testing::test_client());
  EXPECT_EQ(error_of(call("validate_session")), kUnreachable);
}

TEST_F(PanelCalls, AnHttpOriginIsRefusedOffLoopback) {
  sign_in();
  state().base_url = "http://panel.example.test";
  EXPECT_TRUE(error_of(call("validate_session")).starts_with(R"({"code":"network")"));
}

// A control byte in the token or the device id would start another header: refused before
// anything is sent.
TEST_F(PanelCalls, HeaderValuesAreCheckedBeforeSending) {
  sign_in();
  const std::string token = state().auth.session->jwt;
  // CR LF followed by a header line; the expected message shows the request fails while it is
  // being built.
  state().auth.session->jwt = token + "\r\nX-Injected: 1";
  EXPECT_EQ(error_of(call("validate_session")),
            R"({"code":"network","data":{"message":"builder error: invalid header value"}})");
  // The token is restored so that the second case fails only on the device id.
  state().auth.session->jwt = token;
  state().device_id = "3f2b8c1e\n-9a4d";
  EXPECT_TRUE(error_of(call("list_plans")).starts_with(R"({"code":"network")"));
  EXPECT_TRUE(panel().requests().empty());
}

// Past 4 MiB a 2xx answer fails; an error answer counts as one without a body.
TEST_F(PanelCalls, ReplyBodiesAreCapped) {
  sign_in();
  // Valid JSON made large by trailing blanks: only the cap makes these fail.
  constexpr int kJustUnder = 4 * 1024 * 1024;
  // kJustUnder is 4,194,304 bytes, exactly 4 MiB, and still decodes as []. kOver is 4,194,305, one
  // byte more, and fails.
  constexpr int kOver = 4 * 1024 * 1024 + 1;
  panel().script({{"path", "/client-portal/notifications"}, {"status", 200}, {"body", json::array()}, {"padTo", kJustUnder}});
  EXPECT_EQ(value_of(call("list_notifications")), "[]");
  panel().script({{"path", "/client-portal/notifications"}, {"status", 200}, {"body", json::array()}, {"padTo", kOver}});
  EXPECT_EQ(error_of(call("list_notifications")),
            R"({"code":"network","data":{"message":"response body larger than 4 MiB"}})");
  // For a 500 the oversized body is dropped rather than failing the call, so the detail falls back
  // to "HTTP 500" instead of the body's "x".
  panel().script({{"path", "/client-portal/notifications"}, {"status", 500}, {"body", {{"detail", "x"}}}, {"padTo", kOver}});
  EXPECT_EQ(error_of(call("list_notifications")), R"({"code":"panel","data":{"detail":"HTTP 500","status":500}})");
}

// Same-origin redirects keep the credentials, a redirect to another host name loses them, an
// https-to-http hop is refused, and a loop stops after ten hops.
TEST_F(PanelCalls, Redirects) {
  sign_in();
  const std::string origin = panel().https_origin;
  // Followed on the same origin, with the credentials.
  panel().script({{"path", "/client-portal/notifications"}, {"status", 302},
                  {"headers", {{"Location", "/client-portal/notifications-moved"}}}});
  panel().script({{"path", "/client-portal/notifications-moved"}, {"status", 200}, {"body", json::array()}});
  EXPECT_EQ(value_of(call("list_notifications")), "[]");
  // The moved request is logged with its headers, which shows that authorization survived the
  // same-origin hop.
  auto moved = panel().requests("/client-portal/notifications-moved");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved[0]["headers"].contains("authorization"));

  // To another host name: followed without the credentials.
  panel().http("DELETE", "/__control/requests");
  std::string other = origin;
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  panel().script({{"path", "/client-portal/notifications"}, {"status", 307},
                  {"headers", {{"Location", other + "/client-portal/notifications-moved"}}}});
  panel().script({{"path", "/client-portal/notifications-moved"}, {"status", 200}, {"body", json::array()}});
  EXPECT_EQ(value_of(call("list_notifications")), "[]");
  moved = panel().requests("/client-portal/notifications-moved");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_FALSE(moved[0]["headers"].contains("authorization"));
  // Both account headers are dropped, not just the bearer token.
  EXPECT_FALSE(moved[0]["headers"].contains("x-device-id"));

  // From https to http: refused.
  panel().http("DELETE", "/__control/requests");
  panel().script({{"path", "/client-portal/notifications"}, {"status", 302},
                  {"headers", {{"Location", panel().http_origin + "/client-portal/notifications"}}}});
  EXPECT_TRUE(error_of(call("list_notifications")).starts_with(R"({"code":"network")"));
  // Only the first https request is logged, so the downgraded hop was never made.
  EXPECT_EQ(panel().requests().size(), 1u);

  // A loop ends after ten hops.
  panel().http("DELETE", "/__control/requests");
  panel().script({{"path", "/client-portal/notifications"}, {"status", 302}, {"persistent", true},
                  {"headers", {{"Location", "/client-portal/notifications"}}}});
  EXPECT_EQ(error_of(call("list_notifications")),
            R"x({"code":"network","data":{"message":"too many redirects (more than 10)"}})x");
  // Eleven requests: the first one plus ten followed hops. The eleventh redirect is where the
  // client gives up.
  EXPECT_EQ(panel().requests().size(), 11u);
}

}  // namespace
}  // namespace tessaline::desktop::commands
