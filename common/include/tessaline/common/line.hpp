#pragma once
// Framing helpers for the line protocol, shared by the tunnel service and the desktop program.

#include <string_view>

namespace tessaline {

// The line without every carriage return and line feed at its end, in any number and order.
std::string_view trim_line_end(std::string_view line);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The text a reader reports for bytes that are not UTF-8.
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

}  // namespace tessaline
