/*
 * Checks the exact JSON text to_json writes for every CommandError kind, and checks debug_text's
 * forms. The cases cover the bounds of the numeric fields, escaping of quotes, newlines,
 * backslashes, tabs and control bytes, multi-byte UTF-8 passed through unchanged, and invalid
 * UTF-8 replaced instead of raising an exception.
 */
#include "tessaline/desktop/command_error.hpp"

#include <gtest/gtest.h>

namespace tessaline::desktop {
namespace {

// One error paired with the byte-exact JSON text it must produce.
struct JsonCase {
  CommandError error;
  std::string json;
};

TEST(CommandErrorTest, JsonFormOfEveryKind) {
  // The cases include 0 and the largest uint64 for retry_after_seconds and 65535 for status, to
  // show that numbers are written unsigned and in full.
  const JsonCase cases[] = {
      {CommandError::Network{"timed out"}, R"({"code":"network","data":{"message":"timed out"}})"},
      {CommandError::PanelUnreachable{}, R"({"code":"panel_unreachable"})"},
      {CommandError::InvalidCredentials{}, R"({"code":"invalid_credentials"})"},
      {CommandError::AccountLocked{60}, R"({"code":"account_locked","data":{"retry_after_seconds":60}})"},
      {CommandError::AccountLocked{0}, R"({"code":"account_locked","data":{"retry_after_seconds":0}})"},
      {CommandError::AccountLocked{18446744073709551615ull},
       R"({"code":"account_locked","data":{"retry_after_seconds":18446744073709551615}})"},
      {CommandError::Unauthorized{}, R"({"code":"unauthorized"})"},
      {CommandError::DeviceNotAuthorized{}, R"({"code":"device_not_authorized"})"},
      {CommandError::Panel{404, "not found"}, R"({"code":"panel","data":{"detail":"not found","status":404}})"},
      {CommandError::Panel{65535, ""}, R"({"code":"panel","data":{"detail":"","status":65535}})"},
      {CommandError::Storage{"APPDATA not resolvable"}, R"({"code":"storage","data":{"message":"APPDATA not resolvable"}})"},
      {CommandError::Internal{"tunneld response timed out"},
       R"({"code":"internal","data":{"message":"tunneld response timed out"}})"},
      // Texts are escaped by the writer, never altered.
      {CommandError::Storage{""}, R"({"code":"storage","data":{"message":""}})"},
      {CommandError::Internal{"say \"hi\"\nthen\\go\t\x01"},
       R"({"code":"internal","data":{"message":"say \"hi\"\nthen\\go\t\u0001"}})"},
      {CommandError::Network{"caf\xc3\xa9 \xe2\x82\xac"}, "{\"code\":\"network\",\"data\":{\"message\":\"caf\xc3\xa9 \xe2\x82\xac\"}}"},
  };
  // The texts are compared as whole strings, so key order and spacing matter as much as the values
  // do.
  for (const auto& c : cases) EXPECT_EQ(to_json(c.error), c.json);
}

// A lone 0xff byte is not valid UTF-8; the writer puts the replacement character U+FFFD (bytes EF
// BF BD) in its place.
TEST(CommandErrorTest, InvalidUtf8InATextIsReplacedNotThrown) {
  EXPECT_EQ(to_json(CommandError::storage("bad \xff end")),
            "{\"code\":\"storage\",\"data\":{\"message\":\"bad \xef\xbf\xbd end\"}}");
}

// Unit kinds print their bare name; kinds that carry text show it quoted with JSON escapes.
TEST(CommandErrorTest, DebugForm) {
  const std::pair<CommandError, std::string> cases[] = {
      {CommandError::storage("APPDATA not resolvable"), R"(Storage("APPDATA not resolvable"))"},
      {CommandError::internal("a \"b\""), R"(Internal("a \"b\""))"},
      {CommandError::Network{"x"}, R"(Network("x"))"},
      {CommandError::AccountLocked{60}, "AccountLocked { retry_after_seconds: 60 }"},
      {CommandError::Panel{500, "boom"}, R"(Panel { status: 500, detail: "boom" })"},
      {CommandError::Unauthorized{}, "Unauthorized"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(debug_text(error), text);
}

}  // namespace
}  // namespace tessaline::desktop
