#include "tessaline/common/json_value.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "tessaline/common/debug_text.hpp"
#include "tessaline/common/line.hpp"

namespace tessaline::json {
namespace {

class Reader {
 public:
  Reader(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

  std::expected<Value, std::string> read_document() {
    Value value;
    skip_whitespace();
    if (!read_value(value, 0)) return std::unexpected(error_);
    skip_whitespace();
    if (pos_ != text_.size()) return fail("trailing characters");
    return value;
  }

 private:
  std::string_view text_;
  int max_depth_;
  std::size_t pos_ = 0;
  std::string error_;

  std::unexpected<std::string> fail(std::string_view what) {
    set_error(what);
    return std::unexpected(error_);
  }

  bool set_error(std::string_view what) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    if (pos_ < text_.size()) ++column;  // point at the offending character
    error_ = fmt::format("{} at line {} column {}", what, line, column);
    return false;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_whitespace() {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool read_value(Value& out, int depth) {
    if (at_end()) return set_error("EOF while parsing a value");
    switch (peek()) {
      case '{': return read_object(out, depth + 1);
      case '[': return read_array(out, depth + 1);
      case '"': out.type = Value::Type::String; return read_string(out.text);
      case 't': out.type = Value::Type::Bool; out.boolean = true; return read_literal("true");
      case 'f': out.type = Value::Type::Bool; out.boolean = false; return read_literal("false");
      case 'n': out.type = Value::Type::Null; return read_literal("null");
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return read_number(out);
        return set_error("expected value");
    }
  }

  bool read_literal(std::string_view word) {
    for (char expected : word) {
      if (at_end()) return set_error("EOF while parsing a value");
      if (peek() != expected) return set_error("expected ident");
      ++pos_;
    }
    return true;
  }

  bool read_object(Value& out, int depth) {
    if (depth > max_depth_) return set_error("recursion limit exceeded");
    out.type = Value::Type::Object;
    ++pos_;  // '{'
    skip_whitespace();
    if (at_end()) return set_error("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      if (at_end()) return set_error("EOF while parsing an object");
      if (peek() != '"') return set_error(peek() == '}' ? "trailing comma" : "key must be a string");
      Member& member = out.members.emplace_back();
      if (!read_string(member.key)) return false;
      skip_whitespace();
      if (at_end()) return set_error("EOF while parsing an object");
      if (peek() != ':') return set_error("expected `:`");
      ++pos_;
      skip_whitespace();
      if (!read_value(member.value, depth)) return false;
      skip_whitespace();
      if (at_end()) return set_error("EOF while parsing an object");
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return set_error("expected `,` or `}`");
      ++pos_;
      skip_whitespace();
    }
  }

  bool read_array(Value& out, int depth) {
    if (depth > max_depth_) return set_error("recursion limit exceeded");
    out.type = Value::Type::Array;
    ++pos_;  // '['
    skip_whitespace();
    if (at_end()) return set_error("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      if (at_end()) return set_error("EOF while parsing a list");
      if (peek() == ']') return set_error("trailing comma");
      if (!read_value(out.items.emplace_back(), depth)) return false;
      skip_whitespace();
      if (at_end()) return set_error("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return set_error("expected `,` or `]`");
      ++pos_;
      skip_whitespace();
    }
  }

  bool read_hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return set_error("EOF while parsing a string");
      char c = peek();
      std::uint32_t digit;
      if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
      else return set_error("invalid escape");
      out = out * 16 + digit;
      ++pos_;
    }
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool read_escape(std::string& out) {
    if (at_end()) return set_error("EOF while parsing a string");
    char c = peek();
    ++pos_;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: --pos_; return set_error("invalid escape");
    }
    std::uint32_t cp;
    if (!read_hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return set_error("lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") return set_error("lone leading surrogate in hex escape");
      pos_ += 2;
      std::uint32_t low;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return set_error("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  bool read_string(std::string& out) {
    ++pos_;  // opening quote
    std::size_t start = pos_;
    while (true) {
      if (at_end()) return set_error("EOF while parsing a string");
      auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        std::string_view raw = text_.substr(start, pos_ - start);
        if (!is_valid_utf8(raw)) return set_error("invalid unicode code point");
        out.append(raw);
        ++pos_;
        return true;
      }
      if (c < 0x20) return set_error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        std::string_view raw = text_.substr(start, pos_ - start);
        if (!is_valid_utf8(raw)) return set_error("invalid unicode code point");
        out.append(raw);
        ++pos_;
        if (!read_escape(out)) return false;
        start = pos_;
        continue;
      }
      ++pos_;
    }
  }

  bool read_number(Value& out) {
    std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    auto digits = [&] {
      std::size_t n = 0;
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        ++pos_;
        ++n;
      }
      return n;
    };
    if (at_end()) return set_error("EOF while parsing a value");
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && peek() >= '0' && peek() <= '9') return set_error("invalid number");
    } else if (digits() == 0) {
      return set_error("invalid number");
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (digits() == 0) return set_error(at_end() ? "EOF while parsing a value" : "invalid number");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (digits() == 0) return set_error(at_end() ? "EOF while parsing a value" : "invalid number");
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integral) {
      if (negative) {
        std::int64_t v;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          out.type = v == 0 ? Value::Type::Unsigned : Value::Type::Signed;  // "-0" is zero
          out.signed_number = v;
          out.unsigned_number = 0;
          return true;
        }
      } else {
        std::uint64_t v;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          out.type = Value::Type::Unsigned;
          out.unsigned_number = v;
          return true;
        }
      }
      // Past 64 bits: read as a floating-point number, as JSON readers commonly do.
    }
    double v;
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec != std::errc{} || ptr != last || !std::isfinite(v)) {
      pos_ = start;
      return set_error("number out of range");
    }
    out.type = Value::Type::Float;
    out.float_number = v;
    return true;
  }
};

}  // namespace

std::expected<Value, std::string> read(std::string_view text, int max_depth) {
  return Reader(text, max_depth).read_document();
}

std::string float_text(double value) {
  char buf[64];
  // Plain digits for ordinary magnitudes, scientific form for very large or small ones.
  double magnitude = std::fabs(value);
  bool scientific = magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-5);
  auto [end, ec] = scientific ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific)
                              : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string text(buf, ec == std::errc{} ? end : buf);
  // "1e+20" and "1e-07" are shown as "1e20" and "1e-7".
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' && i > 0 && text[i - 1] == 'e') continue;
    bool exponent_start = !out.empty() && (out.back() == 'e' || (out.back() == '-' && out.size() > 1 && out[out.size() - 2] == 'e'));
    if (text[i] == '0' && exponent_start && i + 1 < text.size()) continue;
    out.push_back(text[i]);
  }
  if (out.find_first_of(".e") == std::string::npos && out.find_first_of("in") == std::string::npos) out += ".0";
  return out;
}

std::string describe(const Value& value) {
  switch (value.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return fmt::format("boolean `{}`", value.boolean ? "true" : "false");
    case Value::Type::Unsigned: return fmt::format("integer `{}`", value.unsigned_number);
    case Value::Type::Signed: return fmt::format("integer `{}`", value.signed_number);
    case Value::Type::Float: return fmt::format("floating point `{}`", float_text(value.float_number));
    case Value::Type::String: return "string " + debug_quoted(value.text);
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "value";
}

}  // namespace tessaline::json
