#pragma once
// Small UTF-8 helpers for the configuration-file rules, which trim "white space" in the Unicode sense.

#include <string_view>

namespace tessaline::tunneld::text {

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Decodes the code point at the start of `s` (which must not be empty). Invalid sequences
// decode as U+FFFD with a length of one byte. Returns the code point and its byte length.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};
Decoded decode_utf8(std::string_view s);

std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);

}  // namespace tessaline::tunneld::text
