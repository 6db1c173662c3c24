#pragma once
// Writing JSON strings in the one exact form both programs use: quotes and backslashes escaped,
// \b \t \n \f \r short escapes, other control characters as \u00xx, everything else as raw UTF-8.

#include <string>
#include <string_view>

namespace tessaline::json {

void append_string(std::string& out, std::string_view text);

}  // namespace tessaline::json
