/*
 * Writes text as a JSON string literal and escapes the control bytes that reach the callback.
 */
#include "tessaline/common/json_writer.hpp"

#include "quoting.hpp"

namespace tessaline::json {

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  detail::append_quoted(out, text, [](std::string& into, unsigned char c) {
    if (c >= 0x20) return false;
    if (c == '\b') {
      into += "\\b";
    } else if (c == '\f') {
      into += "\\f";
    } else {
      into += "\\u00";
      into.push_back(kHex[c >> 4]);
      into.push_back(kHex[c & 0xF]);
    }
    return true;
  });
}

}  // namespace tessaline::json
