#pragma once
// UTF-16 text for interfaces that take it (Windows calls, the AmneziaWG tunnel library), and
// UTF-8 from code points.

#include <string>
#include <string_view>

namespace tessaline {

// The text as UTF-16; a byte sequence that is not UTF-8 becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace tessaline
