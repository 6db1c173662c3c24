#include "tessaline/common/debug_text.hpp"

#include <fmt/format.h>

#include "quoting.hpp"

namespace tessaline {

void append_debug_quoted(std::string& out, std::string_view text) {
  detail::append_quoted(out, text, [](std::string& into, unsigned char c) {
    if (c == '\0') {
      into += "\\0";
      return true;
    }
    if (c >= 0x20 && c != 0x7F) return false;
    into += fmt::format("\\u{{{:x}}}", c);
    return true;
  });
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

}  // namespace tessaline
