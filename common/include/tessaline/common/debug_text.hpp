#pragma once
// The quoted "debug form" of a text, as log fields and reader errors show it:
// double quotes around it, backslash escapes for quotes, backslashes and control characters.

#include <string>
#include <string_view>

namespace tessaline {

std::string debug_quoted(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace tessaline
