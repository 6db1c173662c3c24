#pragma once
// UTF-16 text for interfaces that take it (Windows calls, the AmneziaWG tunnel library).

#include <string>
#include <string_view>

namespace tessaline {

// The text as UTF-16; a byte sequence that is not UTF-8 becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

}  // namespace tessaline
