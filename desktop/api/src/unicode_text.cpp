/*
 * Trims white space from both ends of UTF-8 text, and lower-cases text through the platform's case
 * mapping. trim_unicode strips one space at a time: space_prefix measures a leading space of one
 * to three bytes, and space_suffix runs the same test on the last bytes, so both ends accept the
 * same set.
 */
#include "tessaline/desktop/api/unicode_text.hpp"

#include "tessaline/platform/text_case.hpp"

namespace tessaline::desktop::api {
namespace {

// White space as the Unicode rules count it, for the texts the panel writes (ASCII and the
// common Unicode spaces in UTF-8).
std::size_t space_prefix(std::string_view text) {
  static constexpr std::string_view kWide[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
                                              "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (text.empty()) return 0;
  const char c = text.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (const auto wide : kWide) {
    if (text.starts_with(wide)) return wide.size();
  }
  if (text.starts_with("\xE2\x80") && text.size() >= 3) {
    const auto third = static_cast<unsigned char>(text[2]);
    if (third >= 0x80 && third <= 0x8A) return 3;  // U+2000..U+200A
  }
  return 0;
}

std::size_t space_suffix(std::string_view text) {
  // Shortest tail first: a one-byte tail matches only ASCII spaces, so a three-byte space at the
  // end is found once len reaches 3.
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    const auto tail = text.substr(text.size() - len);
    if (space_prefix(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  while (std::size_t n = space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::string to_lower_unicode(std::string_view text) { return platform::lower_case_text(text); }

}  // namespace tessaline::desktop::api
