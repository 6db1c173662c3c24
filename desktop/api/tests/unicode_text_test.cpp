// Texts compared without case: every script is lowered, not only the first few blocks.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tessaline/desktop/api/unicode_text.hpp"

namespace tessaline::desktop::api {
namespace {

TEST(UnicodeText, LowerCaseCoversEveryScript) {
  const std::pair<std::string, std::string> cases[] = {
      {"WireGuard", "wireguard"},
      {"AmneziaWG", "amneziawg"},
      {"", ""},
      {"already lower 123 -_.", "already lower 123 -_."},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},                      // ÀÉÎ, Latin-1
      {"\xC5\x81\xC3\xB3\xC5\xBB", "\xC5\x82\xC3\xB3\xC5\xBC"},                      // ŁóŻ, Latin Extended-A
      {"\xC7\x84", "\xC7\x86"},                                                      // Ǆ, a title-case triple
      {"\xCE\x94\xCE\xA9", "\xCE\xB4\xCF\x89"},                                      // ΔΩ, Greek
      {"\xD0\x81\xD0\x96", "\xD1\x91\xD0\xB6"},                                      // ЁЖ, Cyrillic
      {"\xD4\xB1\xD5\x80", "\xD5\xA1\xD5\xB0"},                                      // ԱՀ, Armenian
      {"\xE1\x82\xA0", "\xE2\xB4\x80"},                                              // Ⴀ, Georgian
      {"\xEF\xBC\xB7\xEF\xBC\xA7", "\xEF\xBD\x97\xEF\xBD\x87"},                      // ＷＧ, full width
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                      // 𐐀, Deseret (4 bytes)
      {"\xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x94\x92", "\xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x94\x92"},  // no case
  };
  for (const auto& [text, lower] : cases) EXPECT_EQ(to_lower_unicode(text), lower) << text;
}

}  // namespace
}  // namespace tessaline::desktop::api
