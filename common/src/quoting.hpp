#pragma once
// The escaping both quoted forms share: quotes, backslashes and \n \r \t by their short forms;
// every other byte is offered to `escape_other`, which appends its own form and returns true, or
// returns false to have the byte kept as it is.

#include <string>
#include <string_view>

namespace tessaline::detail {

template <class EscapeOther>
void append_quoted(std::string& out, std::string_view text, EscapeOther escape_other) {
  out.push_back('"');
  for (char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (!escape_other(out, static_cast<unsigned char>(ch))) out.push_back(ch);
    }
  }
  out.push_back('"');
}

}  // namespace tessaline::detail
