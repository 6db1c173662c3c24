/*
 * Byte-level helpers for protocol lines: one strips line endings, the other checks that bytes form
 * well-formed UTF-8.
 */
#include "tessaline/common/line.hpp"

#include <cstdint>

namespace tessaline {

// Removes every trailing \n and \r, so "ab\r\n" and "ab\n\n" both give "ab".
std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    std::uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    // Stray continuation bytes, C0, C1 and F5 and above all fall to the else branch and fail.
    int extra = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      if (b == 0xE0) lo = 0xA0;  // overlong
      if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      if (b == 0xF0) lo = 0x90;  // overlong
      if (b == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      return false;
    }
    // A lead byte needs `extra` more bytes after it. With E0 and only one byte after it, end - p
    // is 2, which is <= 2, so the text fails.
    if (end - p <= extra) return false;
    // ED A0 80 (a surrogate) fails here because 0xA0 > 0x9F.
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += extra + 1;
  }
  return true;
}

}  // namespace tessaline
