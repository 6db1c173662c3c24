/*
 * Tests path_utf8, which gives a path's text only when its bytes are valid UTF-8 and gives
 * std::nullopt otherwise.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tessaline/platform/path_text.hpp"

namespace tessaline::platform {
namespace {

TEST(PathText, OnlyValidUtf8PathsHaveText) {
  // An encoded surrogate is refused even though it is well-formed as a byte pattern, and an empty
  // path gives empty text rather than std::nullopt.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/opt/Tessaline/tessaline-vpn", "/opt/Tessaline/tessaline-vpn"},
      {"/home/zoë/Programme/tessaline-vpn", "/home/zoë/Programme/tessaline-vpn"},
      {"/home/\xff\xfe/tessaline-vpn", std::nullopt},
      {"/tmp/\xed\xa0\x80", std::nullopt},  // an encoded surrogate
      {"", ""},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(path_utf8(std::filesystem::path(bytes)), text) << bytes;
}

}  // namespace
}  // namespace tessaline::platform
