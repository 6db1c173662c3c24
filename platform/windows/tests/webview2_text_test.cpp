// The WebView2 host's text rules: runtime versions, which requests are the page's own, the
// response headers, the document script and the addresses handed to the shell.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../gui/webview2_api.hpp"
#include "../gui/webview2_text.hpp"

namespace tessaline::platform::win {
namespace {

TEST(Webview2Text, MajorVersionOfTheRuntimeVersionText) {
  struct Case {
    const char* text;
    unsigned major;
  };
  const Case cases[] = {
      {"120.0.2210.91", 120}, {"99.0.1150.38", 99}, {"7", 7},     {"", 0},
      {"abc", 0},             {".120.0", 0},        {"120beta", 0}, {"120 .0", 0},
      {"99999999999.0", 0},   {"0.0.0.0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_major_version(c.text), c.major) << '"' << c.text << '"';
}

TEST(Webview2Text, OnlyRequestsToThePageOriginAreServed) {
  const std::string origin = webview2_page_origin("tessaline");
  ASSERT_EQ(origin, "http://tessaline.localhost/");
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"http://tessaline.localhost/index.html", "/index.html"},
      {"http://tessaline.localhost/", "/"},
      {"http://tessaline.localhost/assets/app.js?v=2#top", "/assets/app.js"},
      {"http://tessaline.localhost/a%20b.css", "/a%20b.css"},
      {"HTTP://Tessaline.LOCALHOST/index.html", "/index.html"},
      {"http://tessaline.localhost", std::nullopt},
      {"http://tessaline.localhost.example.com/index.html", std::nullopt},
      {"http://tessaline.localhost:8080/index.html", std::nullopt},
      {"https://tessaline.localhost/index.html", std::nullopt},
      {"http://other.localhost/index.html", std::nullopt},
      {"tessaline://localhost/index.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(request_path(c.uri, origin), c.path) << c.uri;
}

// A Content-Type line comes first when one is given and is omitted when empty. Headers are joined
// by CRLF with no trailing break. Any CR or LF inside a name or value is removed, not escaped.
TEST(Webview2Text, HeaderBlockJoinsLinesAndDropsLineBreaksInside) {
  EXPECT_EQ(response_header_block("text/html", {{"X-Frame-Options", "DENY"}, {"Cache-Control", "no-store"}}),
            "Content-Type: text/html\r\nX-Frame-Options: DENY\r\nCache-Control: no-store");
  EXPECT_EQ(response_header_block("", {{"A", "1"}}), "A: 1");
  EXPECT_EQ(response_header_block("", {}), "");
  // A value cannot add a header of its own.
  EXPECT_EQ(response_header_block("text/plain\r\nSet-Cookie: a=b", {{"X-A\n", "1\r\nX-B: 2"}}),
            "Content-Type: text/plainSet-Cookie: a=b\r\nX-A: 1X-B: 2");
}

// The given code is wrapped in a top-frame check. With a channel, a handler property of that name
// forwards to webview.postMessage, and the name is written as a JavaScript string with quotes and
// backslashes escaped.
TEST(Webview2Text, DocumentScriptRunsInTheTopFrameAndBridgesTheChannel) {
  const std::string script = document_script("window.__mark = 1;", "tessaline");
  EXPECT_TRUE(script.starts_with("if (window === window.top) {\n"));
  EXPECT_TRUE(script.ends_with("window.__mark = 1;\n}\n"));
  EXPECT_NE(script.find("Object.defineProperty(handlers, \"tessaline\""), std::string::npos);
  EXPECT_NE(script.find("webview.postMessage(message)"), std::string::npos);
  // A channel name cannot end the string it is written into.
  const std::string odd = document_script("", "a\"b\\");
  EXPECT_NE(odd.find("\"a\\\"b\\\\\""), std::string::npos);
  // Without a channel there is nothing to bridge.
  EXPECT_EQ(document_script("x();", ""), "if (window === window.top) {\nx();\n}\n");
}

// Accepted are http or https with a host, mailto with an address, and tel, with the scheme matched
// case-insensitively. Empty hosts, a scheme without slashes, file addresses, bare paths and any
// other scheme are refused.
TEST(Webview2Text, ShellOpensOnlyWebMailAndTelephoneAddresses) {
  struct Case {
    const char* uri;
    bool openable;
  };
  const Case cases[] = {
      {"https://example.com/help", true},
      {"HTTP://example.com", true},
      {"mailto:support@example.com", true},
      {"tel:+15551234", true},
      {"https://", false},
      {"http:example.com", false},
      {"mailto:", false},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"C:\\Windows\\System32\\calc.exe", false},
      {"calc.exe", false},
      {"ms-settings:network", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_uri(c.uri), c.openable) << c.uri;
}

// The declared iid constants must equal GUIDs built field by field.
TEST(Webview2Api, InterfaceIdsReadAsTheirTextForm) {
  // {76eceacb-0462-4d94-ac83-423a6793775e} written out field by field.
  const GUID expected{0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
  EXPECT_TRUE(IsEqualGUID(wv2::ICoreWebView2::iid, expected));
  const GUID handler{0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
  EXPECT_TRUE(IsEqualGUID(wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::iid, handler));
}

}  // namespace
}  // namespace tessaline::platform::win
