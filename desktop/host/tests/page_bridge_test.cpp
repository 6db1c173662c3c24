/*
 * Tests the bridge between page and host. It covers how a page's call message is read or rejected,
 * and how replies and events are packed as a fixed script plus a separate JSON message. It also
 * covers which event names pass, which URIs count as the app's own page, and request path
 * decoding.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "page_bridge.hpp"
#include "tessaline/platform/webview.hpp"
#include "uri_path.hpp"

namespace tessaline::desktop::host {
namespace {

TEST(PageBridge, ReadsACallKeepingTheArgumentText) {
  // args is itself a JSON string holding the argument text. That text is kept exactly as written,
  // key order included, and is not reparsed.
  const auto call = parse_page_call(R"({"token":"t","id":7,"cmd":"secure_get","args":"{\"z\":1,\"a\":2}"})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->token, "t");
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->command, "secure_get");
  EXPECT_EQ(call->args_json, R"({"z":1,"a":2})");
}

class MalformedCall : public testing::TestWithParam<const char*> {};

TEST_P(MalformedCall, IsNotACall) { EXPECT_FALSE(parse_page_call(GetParam())); }

// Each case breaks one rule: no token, a negative or fractional id, a non-string cmd, args given
// as an object instead of a string, or a non-string token. Empty and non-JSON text also fail.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedCall,
                         testing::Values("", "not json", "[]", R"({"id":1,"cmd":"x","args":"{}"})",
                                         R"({"token":"t","id":-1,"cmd":"x","args":"{}"})",
                                         R"({"token":"t","id":1.5,"cmd":"x","args":"{}"})",
                                         R"({"token":"t","id":1,"cmd":7,"args":"{}"})",
                                         R"({"token":"t","id":1,"cmd":"x","args":{}})",
                                         R"({"token":1,"id":1,"cmd":"x","args":"{}"})"));

// Argument text counts only if it parses and its top level is an object. Arrays, null and broken
// JSON are refused.
TEST(PageBridge, ArgumentsMustBeOneObject) {
  EXPECT_TRUE(is_json_object("{}"));
  EXPECT_TRUE(is_json_object(R"({"a":[1]})"));
  EXPECT_FALSE(is_json_object("[]"));
  EXPECT_FALSE(is_json_object("null"));
  EXPECT_FALSE(is_json_object("{"));
}

// The message is a three-element array [id, kind, text]. Kind is 0 for a value, 1 for a command
// error and 2 for a framework error. The text is a JSON string even when it holds JSON, as the
// escaped object for id 3 shows.
TEST(PageBridge, RepliesCarryTheirIdKindAndTextInTheMessage) {
  EXPECT_EQ(reply_call(3, ReplyValue{R"({"b":1,"a":"x"})"}).message, R"([3,0,"{\"b\":1,\"a\":\"x\"}"])");
  EXPECT_EQ(reply_call(4, ReplyCommandError{R"({"code":"storage"})"}).message, R"([4,1,"{\"code\":\"storage\"}"])");
  EXPECT_EQ(reply_call(5, ReplyFrameworkError{"Command x not found"}).message, R"([5,2,"Command x not found"])");
  EXPECT_EQ(reply_call(6, ReplyValue{""}).message, R"([6,0,""])");
}

// The engine compiles and keeps every distinct script text: with the data in the script, each
// reply and event was one more kept script and the window's memory rose all day.
TEST(PageBridge, EveryReplyAndEveryEventRunsOneUnchangingScript) {
  // Mixes a large id (99999) and all three reply kinds, which must still share one script body.
  const std::vector<BridgeCall> replies = {
      reply_call(1, ReplyValue{"{}"}), reply_call(2, ReplyValue{R"({"state":"connected"})"}),
      reply_call(99999, ReplyCommandError{R"({"code":"storage"})"}), reply_call(7, ReplyFrameworkError{"refused"})};
  const std::vector<BridgeCall> events = {event_call("tunnel:stats", R"({"rx_bytes":1})"),
                                          event_call("tunnel:stats", R"({"rx_bytes":2})"),
                                          event_call("tunnel:state", R"({"state":"connected"})"),
                                          event_call("tray-connect", "null")};
  for (const auto& call : replies) {
    EXPECT_EQ(call.body, replies.front().body);
    // The message must not appear inside the script, so the data reaches the page only through the
    // argument the script parses.
    EXPECT_EQ(call.body.find(call.message), std::string_view::npos);
  }
  for (const auto& call : events) {
    EXPECT_EQ(call.body, events.front().body);
    EXPECT_EQ(call.body.find(call.message), std::string_view::npos);
  }
  // Replies and events use two different scripts, but each must call JSON.parse on
  // kBridgeArgument.
  EXPECT_NE(replies.front().body, events.front().body);
  for (std::string_view body : {replies.front().body, events.front().body}) {
    EXPECT_NE(body.find(std::string("JSON.parse(") + std::string(kBridgeArgument) + ")"), std::string_view::npos);
  }
}

// Quotes, backslashes and newlines are escaped as JSON. "</script>" and U+2028 pass through
// unchanged, and the lone byte 0xff becomes U+FFFD (EF BF BD).
TEST(PageBridge, TextCannotBreakOutOfTheMessage) {
  const BridgeCall call = event_call("a\"b", "\"</script>\\\n\u2028\xff");
  // JSON text, and valid UTF-8: an invalid byte is replaced
  EXPECT_EQ(call.message, "[\"a\\\"b\",\"\\\"</script>\\\\\\n\u2028\xef\xbf\xbd\"]");
}

struct NameCase {
  const char* name;
  bool valid;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
class EventName : public testing::TestWithParam<NameCase> {};
// The cases accept letters, ':', '-', '/' and '_'. They refuse the empty name, a space, a dot and
// a non-ASCII letter.
TEST_P(EventName, AllowsTheFrameworkCharacters) { EXPECT_EQ(is_valid_event_name(GetParam().name), GetParam().valid); }
INSTANTIATE_TEST_SUITE_P(Cases, EventName,
                         testing::Values(NameCase{"tunnel:state", true}, NameCase{"tray-connect", true},
                                         NameCase{"a/b_c", true}, NameCase{"", false}, NameCase{"a b", false},
                                         NameCase{"a.b", false}, NameCase{"é", false}));

struct OriginCase {
  const char* uri;
  const char* origin;
  bool app_page;
};
void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.uri << " at " << c.origin; }
class AppPage : public testing::TestWithParam<OriginCase> {};
// The origin must match as a prefix that includes its trailing slash. A longer host, another port,
// another scheme or the other platform's origin is refused, as are empty and about:blank URIs.
TEST_P(AppPage, OnlyOurOwnOriginIsTheAppPage) {
  EXPECT_EQ(is_app_page(GetParam().uri, GetParam().origin), GetParam().app_page);
}
// Both platforms' forms: the custom scheme here, its plain http form on Windows.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppPage,
    testing::Values(OriginCase{"tessaline://localhost/index.html", "tessaline://localhost/", true},
                    OriginCase{"tessaline://localhost/", "tessaline://localhost/", true},
                    OriginCase{"tessaline://localhost.evil/", "tessaline://localhost/", false},
                    OriginCase{"tessaline://other/index.html", "tessaline://localhost/", false},
                    OriginCase{"https://localhost/", "tessaline://localhost/", false},
                    OriginCase{"about:blank", "tessaline://localhost/", false},
                    OriginCase{"", "tessaline://localhost/", false},
                    OriginCase{"http://tessaline.localhost/index.html", "http://tessaline.localhost/", true},
                    OriginCase{"http://tessaline.localhost/", "http://tessaline.localhost/", true},
                    OriginCase{"http://tessaline.localhost.evil/", "http://tessaline.localhost/", false},
                    OriginCase{"http://tessaline.localhost:8080/", "http://tessaline.localhost/", false},
                    OriginCase{"https://tessaline.localhost/", "http://tessaline.localhost/", false},
                    OriginCase{"tessaline://localhost/index.html", "http://tessaline.localhost/", false},
                    // An origin without its slash would let "localhost.evil" through: nothing is ours then.
                    OriginCase{"tessaline://localhost.evil/", "tessaline://localhost", false}));

// Builds the origin from the platform's own page_origin for the scheme "tessaline", and requires a
// page under that origin to count as the app page.
TEST(PageBridge, ThePlatformsOriginIsTheAppPage) {
  const std::string origin = platform::WebviewHost::page_origin("tessaline");
  EXPECT_TRUE(is_app_page(origin + "index.html", origin));
}

// Covers a space escape, dropping the query and fragment, escapes left literal when invalid or cut
// short, and %2F decoded into a second slash.
TEST(UriPath, DecodesEscapesAndDropsQueryAndFragment) {
  EXPECT_EQ(decode_uri_path("/assets/a%20b.js"), "/assets/a b.js");
  EXPECT_EQ(decode_uri_path("/index.html?x=1#top"), "/index.html");
  EXPECT_EQ(decode_uri_path("/bad%zzescape%2"), "/bad%zzescape%2");
  EXPECT_EQ(decode_uri_path("/%2Fx"), "//x");
}

}  // namespace
}  // namespace tessaline::desktop::host
