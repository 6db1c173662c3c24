/*
 * Checks that path_utf8 turns wide Windows paths into UTF-8: accented, CJK and supplementary-plane
 * characters become their UTF-8 bytes, an unpaired surrogate yields no text, and an empty path
 * yields empty text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tessaline/platform/path_text.hpp"

namespace tessaline::platform {
namespace {

TEST(PathText, OnlyValidUnicodePathsHaveText) {
  // The supplementary-plane case is stored in a wide string as a surrogate pair and must come out
  // as one four-byte sequence.
  const std::pair<std::wstring, std::optional<std::string>> cases[] = {
      {L"C:\\Program Files\\Tessaline\\tessaline-vpn.exe", "C:\\Program Files\\Tessaline\\tessaline-vpn.exe"},
      {L"C:\\Users\\zo\u00eb\\\u4f60\\tessaline-vpn.exe", "C:\\Users\\zo\xc3\xab\\\xe4\xbd\xa0\\tessaline-vpn.exe"},
      {L"C:\\Users\\\U0001F600\\x.exe", "C:\\Users\\\xf0\x9f\x98\x80\\x.exe"},
      {std::wstring(L"C:\\Users\\") + wchar_t(0xD800) + L"\\x.exe", std::nullopt},  // an unpaired surrogate
      {L"", ""},
  };
  for (const auto& [wide, text] : cases) EXPECT_EQ(path_utf8(std::filesystem::path(wide)), text);
}

}  // namespace
}  // namespace tessaline::platform
