/*
 * Decodes UTF-8 one code point at a time and tests each code point against the Unicode White_Space
 * set; the trim functions combine the two. An invalid byte decodes as U+FFFD, which is not a
 * space, so trimming stops at it.
 */
#include "wg/text.hpp"

namespace tessaline::tunneld::text {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // This range covers U+2000 to U+200A.
      return c >= 0x2000 && c <= 0x200A;
  }
}

Decoded decode_utf8(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
    min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
    min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
    min = 0x10000;
  } else
    return {0xFFFD, 1};
  // A sequence cut short by the end of the text is invalid, and only its lead byte is consumed.
  if (s.size() < length) return {0xFFFD, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, values above U+10FFFF and surrogates are all rejected; for example, the bytes
  // C0 80 give 0, which is below the minimum of 0x80, so the result is U+FFFD with a length of 1.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, length};
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    const Decoded d = decode_utf8(s);
    if (!is_unicode_space(d.code_point)) break;
    s.remove_prefix(d.length);
  }
  return s;
}

std::string_view trim_end(std::string_view s) {
  // Walk forward and remember where the last non-space character ended.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode_utf8(s.substr(i));
    i += d.length;
    // For "a b " the end is moved to 1 and then to 3, so the result is "a b".
    if (!is_unicode_space(d.code_point)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

}  // namespace tessaline::tunneld::text
