/*
 * Checks the pure rules behind the page driver and the scenario, all without a window or a loader.
 * These are resolving a page's references against its own origin and finding references in HTML,
 * CSS and scripts. Also checked are matching request filters, reading header blocks, comparing
 * versions, parsing scenario files and pulling the bridge token out of a document script. Each
 * test feeds in literal text and compares the values returned.
 */
#include <gtest/gtest.h>

#include "page_links.hpp"
#include "scenario.hpp"

namespace tessaline::standins::webview2 {
namespace {

// One resolve() input pair and the address it should give.
struct ResolveCase {
  const char* base;
  const char* reference;
  const char* expected;  // nullptr: not fetched
};

// Dot segments that climb above the root stop at the root, the fragment is dropped while the query
// is kept, and any other origin or a protocol-relative, data:, javascript: or fragment-only
// reference gives no value.
TEST(StandinPageRules, ResolvesReferencesOnThePagesOwnOrigin) {
  const ResolveCase cases[] = {
      {"http://tessaline.localhost/index.html", "./assets/app-1.js", "http://tessaline.localhost/assets/app-1.js"},
      {"http://tessaline.localhost/index.html", "assets/app.css", "http://tessaline.localhost/assets/app.css"},
      {"http://tessaline.localhost/assets/app.js", "./chunk.js", "http://tessaline.localhost/assets/chunk.js"},
      {"http://tessaline.localhost/assets/app.css", "../fonts/a.woff2?v=1#x", "http://tessaline.localhost/fonts/a.woff2?v=1"},
      {"http://tessaline.localhost/assets/app.js", "/top.js", "http://tessaline.localhost/top.js"},
      {"http://tessaline.localhost/a/b/c.js", "../../../../x.js", "http://tessaline.localhost/x.js"},
      {"http://tessaline.localhost/", "http://tessaline.localhost/logo.svg", "http://tessaline.localhost/logo.svg"},
      {"http://tessaline.localhost/", "https://panel.example/logo.svg", nullptr},
      {"http://tessaline.localhost/", "//cdn.example/x.js", nullptr},
      {"http://tessaline.localhost/", "data:image/png;base64,AAAA", nullptr},
      {"http://tessaline.localhost/", "javascript:void(0)", nullptr},
      {"http://tessaline.localhost/", "#top", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = resolve(c.base, c.reference);
    if (c.expected) {
      // value_or("(none)") lets a missing result show up readably in the failure message.
      EXPECT_EQ(got.value_or("(none)"), c.expected) << c.base << " + " << c.reference;
    } else {
      EXPECT_FALSE(got.has_value()) << c.base << " + " << c.reference << " gave " << got.value_or("");
    }
  }
}

// HTML attributes are found whatever their case or quotes. In CSS, url() references come before
// @import ones. In scripts, static and dynamic imports and quoted file paths are found, but
// "not/a/file" is not, which leaves 4 of the 5 strings.
TEST(StandinPageRules, FindsWhatEachKindOfFileNames) {
  const auto html = references(BodyKind::Html,
                               R"(<link rel="icon" href="./favicon.svg"><script type="module" crossorigin SRC='./assets/index-A1.js'></script>
                                  <link rel="stylesheet" href="./assets/index-B2.css">)");
  ASSERT_EQ(html.size(), 3u);
  EXPECT_EQ(html[0].text, "./favicon.svg");
  EXPECT_EQ(html[1].text, "./assets/index-A1.js");
  EXPECT_EQ(html[2].text, "./assets/index-B2.css");

  const auto css = references(BodyKind::Css, R"(@import "./base.css";@font-face{src:url(./inter-C3.woff2) format("woff2")}
                                                 .x{background:url( 'img/a.png' )})");
  ASSERT_EQ(css.size(), 3u);
  EXPECT_EQ(css[0].text, "./inter-C3.woff2");
  EXPECT_EQ(css[1].text, "img/a.png");
  EXPECT_EQ(css[2].text, "./base.css");

  const auto js = references(BodyKind::Script, R"(import{a as b}from"./vendor-D4.js";const m=()=>import("./Home-E5.js");
      const d=["assets/Home-E5.js","assets/Home-F6.css"];const s="not/a/file";)");
  ASSERT_EQ(js.size(), 4u);
  EXPECT_EQ(js[0].text, "./vendor-D4.js");
  EXPECT_FALSE(js[0].from_document);
  EXPECT_EQ(js[1].text, "./Home-E5.js");
  EXPECT_EQ(js[2].text, "assets/Home-E5.js");
  // The quoted path "assets/Home-E5.js" is flagged from_document, while the import specifier
  // "./vendor-D4.js" at index 0 is not.
  EXPECT_TRUE(js[2].from_document);

  // Other content yields no references even when its text looks like an attribute.
  EXPECT_TRUE(references(BodyKind::Other, "src=\"x.js\"").empty());
  EXPECT_EQ(body_kind("text/html; charset=utf-8"), BodyKind::Html);
  EXPECT_EQ(body_kind("application/javascript"), BodyKind::Script);
  EXPECT_EQ(body_kind("image/svg+xml"), BodyKind::Other);
}

// A star matches any run, across dots too, but the scheme must match, the host cannot gain a
// suffix, and a pattern with no star must match the whole address.
TEST(StandinPageRules, MatchesRequestFiltersWithWildcards) {
  EXPECT_TRUE(matches_filter("http://tessaline.localhost/*", "http://tessaline.localhost/assets/a.js"));
  EXPECT_TRUE(matches_filter("*", "http://anything/"));
  EXPECT_TRUE(matches_filter("http://*.localhost/*.js", "http://tessaline.localhost/assets/a.js"));
  EXPECT_FALSE(matches_filter("http://tessaline.localhost/*", "https://tessaline.localhost/a"));
  EXPECT_FALSE(matches_filter("http://tessaline.localhost/*", "http://tessaline.localhost.evil/a"));
  EXPECT_FALSE(matches_filter("http://tessaline.localhost/", "http://tessaline.localhost/a"));
}

TEST(StandinPageRules, ReadsHeaderBlocksAndVersions) {
  // The header block takes a colon with or without a following space; "broken line" has no colon
  // and is skipped, and the trailing blank line adds nothing.
  const auto headers = parse_header_block("Content-Type: text/html\r\nX-Frame-Options:DENY\r\nbroken line\r\n\r\n");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html"}));
  EXPECT_EQ(headers[1].second, "DENY");
  EXPECT_EQ(compare_versions("120.0.2210.91", "120.0.2210.91"), 0);
  // Versions compare numerically part by part, so 99 is below 120 and 120.1 is above 120.0.9; a
  // part that is not a number gives no value.
  EXPECT_EQ(compare_versions("99.0.1", "120.0"), -1);
  EXPECT_EQ(compare_versions("120.1", "120.0.9"), 1);
  EXPECT_FALSE(compare_versions("120.x", "1").has_value());
}

TEST(StandinScenario, ReadsKeysAndStepsInOrder) {
  // Comment lines and the key lines are not steps, so the six step lines give six steps in file
  // order: post, wait, post_json, window, navigate, new_window.
  const auto scenario = parse_scenario(
      "# comment\nruntime=none\nversion=99.1\ncontroller_error=0x80004005\nnavigation_error=12\n"
      "post=@PAGE@ {\"token\":\"@TOKEN@\"}\nwait=_reply(1,\npost_json=http://evil.localhost/ {\"x\":1}\nwindow\n"
      "navigate=https://elsewhere.example/\nnew_window=https://elsewhere.example/\n");
  ASSERT_TRUE(scenario.has_value()) << scenario.error();
  EXPECT_FALSE(scenario->runtime_installed);
  EXPECT_EQ(scenario->version, "99.1");
  EXPECT_EQ(scenario->controller_error, 0x80004005u);
  EXPECT_EQ(scenario->navigation_error, 12);
  ASSERT_EQ(scenario->steps.size(), 6u);
  EXPECT_EQ(scenario->steps[0].kind, Step::Kind::Post);
  EXPECT_EQ(scenario->steps[0].source, "@PAGE@");
  EXPECT_EQ(scenario->steps[0].text, "{\"token\":\"@TOKEN@\"}");
  EXPECT_EQ(scenario->steps[1].kind, Step::Kind::Wait);
  EXPECT_EQ(scenario->steps[2].kind, Step::Kind::PostJson);
  EXPECT_EQ(scenario->steps[3].kind, Step::Kind::Window);
  EXPECT_EQ(scenario->steps[5].kind, Step::Kind::NewWindow);
  // substitute swaps @TOKEN@ for T1; this text has no @PAGE@, so the page address goes unused
  // here.
  EXPECT_EQ(substitute(scenario->steps[0].text, "http://p/", "T1"), "{\"token\":\"T1\"}");
}

TEST(StandinScenario, RefusesWhatItDoesNotKnow) {
  // An unknown key, a value of the wrong form, or a post with no text after its source makes the
  // whole parse fail, while empty text gives a scenario with no steps.
  for (const char* text : {"runtime=maybe", "controller_error=fail", "post=nosource", "colour=blue", "navigation_error=x"}) {
    EXPECT_FALSE(parse_scenario(text).has_value()) << text;
  }
  EXPECT_TRUE(parse_scenario("").has_value());
}

TEST(StandinScenario, ReadsTheBridgeTokenFromTheDocumentScript) {
  // The token is taken from a "const token = \"...\"" declaration; a differently named constant
  // yields no token.
  EXPECT_EQ(token_in_script("const x = 1;\n  const token = \"ab12\";\n").value_or(""), "ab12");
  EXPECT_FALSE(token_in_script("const tok = 1;").has_value());
}

}  // namespace
}  // namespace tessaline::standins::webview2
