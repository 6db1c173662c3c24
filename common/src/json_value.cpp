/*
 * Reads JSON text into Value trees for the protocol readers, and renders values for messages. Each
 * public read makes one Reader, which walks the text once. It always checks the full syntax but
 * builds only what is asked for: with a Shape, only members under known keys and their nested
 * shapes; with keep_all, every value. read_list instead hands each object of a top-level list to a
 * callback. Errors carry the line and column of the fault. describe, describe_kind and float_text
 * name a value for messages.
 */
#include "tessaline/common/json_value.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "tessaline/common/debug_text.hpp"
#include "tessaline/common/line.hpp"
#include "tessaline/common/utf16.hpp"

namespace tessaline::json {
namespace {

// Single use: pos_, error_ and taken_error_ only accumulate, so each public function below builds
// a fresh Reader.
class Reader {
 public:
  // keep_all forces check_numbers_, so every number in a fully built tree has its value
  // range-checked.
  Reader(std::string_view text, int max_depth, bool keep_all = false, bool check_numbers = false)
      : text_(text), max_depth_(max_depth), keep_all_(keep_all), check_numbers_(keep_all || check_numbers) {}

  // With keep_all the shape is ignored (null is passed), so read_object keeps every member.
  // Anything but whitespace after the one value is an error; for example, "{} x" fails with
  // "trailing characters".
  std::expected<Value, std::string> read_document(const Shape& shape) {
    Value value;
    skip_whitespace();
    if (!read_value(&value, 0, keep_all_ ? nullptr : &shape)) return std::unexpected(error_);
    skip_whitespace();
    if (pos_ != text_.size()) return fail("trailing characters");
    return value;
  }

  // The list must be the whole document. Its items are objects read by item_shape and passed one
  // by one to take instead of being stored, so `list` stays empty. The `top` KnownKey makes
  // read_array apply the object check and the max_items bound. An error from take is returned as
  // is, without a position.
  std::expected<void, std::string> read_list(const Shape& item_shape, const TakeItem& take, std::size_t max_items) {
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != '[') return fail("expected a list");
    Value list;
    take_ = &take;
    const KnownKey top{"", &item_shape, Items::Objects, max_items};
    if (!read_array(&list, 1, &top)) {
      if (taken_error_) return std::unexpected(*taken_error_);
      return std::unexpected(error_);
    }
    skip_whitespace();
    if (pos_ != text_.size()) return fail("trailing characters");
    return {};
  }

 private:
  std::string_view text_;
  int max_depth_;
  std::size_t pos_ = 0;
  std::string error_;
  std::string key_;  // the key being looked up, reused
  bool keep_all_;    // build every value, not only those a shape names
  bool check_numbers_;  // every number read, and one out of range a fault
  const TakeItem* take_ = nullptr;  // read_list: the top list's items are handed here, not kept
  // Set when take rejects an item. It is kept apart from error_ so that its text is not given a
  // position.
  std::optional<std::string> taken_error_;

  // For functions that return std::expected: records the positioned message and returns it as the
  // error.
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
  // Callers test at_end first; peek itself does no bounds check.
  char peek() const { return text_[pos_]; }

  void skip_whitespace() {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Every read_* checks the syntax; with `out` null nothing is built.
  // `known`: the key the value stands under, when it is built by a shape (its list's items).
  bool read_value(Value* out, int depth, const Shape* shape, const KnownKey* known = nullptr) {
    if (at_end()) return set_error("EOF while parsing a value");
    const char c = peek();
    switch (c) {
      case '{':
        if (out) out->type = Value::Type::Object;
        // read_object needs a non-null shape whenever it builds without keep_all, and this
        // condition guarantees that.
        return read_object(shape || keep_all_ ? out : nullptr, depth + 1, shape);
      case '[':
        if (out) out->type = Value::Type::Array;  // no protocol value is an array: only its kind counts
        if (keep_all_) return read_array(out, depth + 1, nullptr);
        // Without keep_all, a list is built only under a key whose KnownKey gives an item kind
        // other than Dropped. Otherwise its syntax is only checked.
        return read_array(known && known->items != Items::Dropped ? out : nullptr, depth + 1, known);
      case '"':
        if (out) out->type = Value::Type::String;
        return read_string(out ? &out->text : nullptr);
      case 't':
      case 'f':
        if (out) {
          out->type = Value::Type::Bool;
          out->boolean = c == 't';
        }
        return read_literal(c == 't' ? "true" : "false");
      case 'n':
        if (out) out->type = Value::Type::Null;
        return read_literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return read_number(out);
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

  // Returns the KnownKey inside the shape, whose key text outlives the reused key_ buffer, so a
  // member takes its key from there.
  static const KnownKey* find_key(const Shape& shape, std::string_view key) {
    for (const auto& known : shape.keys) {
      if (known.key == key) return &known;
    }
    return nullptr;
  }

  // Counts the members already built under key. This tells read_object whether this is the key's
  // first, second or later occurrence.
  static std::size_t times_kept(const Value& object, std::string_view key) {
    std::size_t n = 0;
    for (const auto& member : object.members) n += member.key == key ? 1 : 0;
    return n;
  }

  // With `out`, the members under the shape's keys are built: the first of a key whole, a second
  // one as a mark that the key came again; any further ones are dropped.
  bool read_object(Value* out, int depth, const Shape* shape) {
    // Depth counts containers: the top object is depth 1. With max_depth 1, {} passes but {"a":{}}
    // fails on the inner object. Lists count the same way.
    if (depth > max_depth_) return set_error("recursion limit exceeded");
    ++pos_;  // '{'
    skip_whitespace();
    if (at_end()) return set_error("EOF while parsing an object");
    // '}' means an empty object only right after '{'. After a comma, the loop reports it as a
    // trailing comma.
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      if (at_end()) return set_error("EOF while parsing an object");
      if (peek() != '"') return set_error(peek() == '}' ? "trailing comma" : "key must be a string");
      const KnownKey* known = nullptr;
      std::size_t kept_before = 0;
      Member* whole = nullptr;
      // keep_all appends every member in order, duplicates included, and reads the key straight
      // into it.
      if (out && keep_all_) {
        whole = &out->members.emplace_back();
        if (!read_string(&whole->key)) return false;
      } else if (out) {
        // The key is read into the reused buffer only to look it up in the shape.
        key_.clear();
        if (!read_string(&key_)) return false;
        known = find_key(*shape, key_);
        if (known) kept_before = times_kept(*out, known->key);
      } else if (!read_string(nullptr)) {
        return false;
      }
      skip_whitespace();
      if (at_end()) return set_error("EOF while parsing an object");
      if (peek() != ':') return set_error("expected `:`");
      ++pos_;
      skip_whitespace();
      Value* value = whole ? &whole->value : nullptr;
      // First occurrence: the member is built with its value. Second: a member with the key only
      // is added, and the value is just checked. Third or later: nothing is added. For example,
      // {"op":1,"op":2,"op":3} keeps op=1 plus one op member with a default value.
      if (known && kept_before < 2) {
        Member& member = out->members.emplace_back();
        member.key = known->key;
        if (kept_before == 0) value = &member.value;
      }
      // The value of an unknown key (known is null) is only checked. A known key passes its nested
      // shape for objects and itself for lists.
      if (!read_value(value, depth, known ? known->object : nullptr, known)) {
        return false;
      }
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

  // With `out`, the items are built as `known` says (objects by its shape); an item of another
  // kind is a fault, and so is one past its bound. The top list of read_list hands each item over
  // instead of keeping it, and so does a list with a sink.
  bool read_array(Value* out, int depth, const KnownKey* known) {
    if (depth > max_depth_) return set_error("recursion limit exceeded");
    // Only the top list of read_list, at depth 1, hands items to take_. A list at the top of
    // read_document is also at depth 1, but take_ is null there.
    const TakeItem* take = depth == 1 ? take_ : nullptr;
    const Items items = known ? known->items : Items::Dropped;
    const Shape* shape = known ? known->object : nullptr;
    // The sink is made before '[' is scanned further, so even an empty list gets one.
    if (out && known && known->new_sink) out->sink = known->new_sink();
    std::size_t count = 0;
    Value handed;  // an item on its way to `take` or the sink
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
      if (out && items == Items::Objects && peek() != '{') return set_error("expected a map in a list");
      if (out && items == Items::Texts && peek() != '"') return set_error("expected a string in a list");
      // The kind checks and the bound apply only when the list is built. count is incremented
      // before the test, so max_items 3 fails on the fourth item.
      if (out && known && ++count > known->max_items) {
        return set_error(fmt::format("list longer than {} items", known->max_items));
      }
      // Handed items share one Value, which is reset before each read and moved out after it.
      const bool hand_over = out && (take || out->sink);
      Value* item = hand_over ? &handed : out ? &out->items.emplace_back() : nullptr;
      if (hand_over) handed = Value{};
      if (!read_value(item, depth, shape)) return false;
      if (hand_over) {
        // take's error is kept verbatim. A sink's error goes through set_error and gets the
        // position just after the item.
        auto taken = take ? (*take)(std::move(handed)) : out->sink->take(std::move(handed));
        if (!taken) {
          if (take) {
            taken_error_ = taken.error();
            return false;
          }
          return set_error(taken.error());
        }
      }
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

  // Exactly four hex digits in either case, most significant first: "00e9" gives 0xE9.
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

  bool read_escape(std::string* out) {
    if (at_end()) return set_error("EOF while parsing a string");
    char c = peek();
    ++pos_;
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      // pos_ moves back so that the error points at the character after the backslash.
      default: --pos_; return set_error("invalid escape");
    }
    if (c != 'u') {
      if (out) out->push_back(plain);
      return true;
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
    if (out) append_utf8(*out, static_cast<char32_t>(cp));
    return true;
  }

  // Called with pos_ on the opening quote. Each run of plain bytes up to a quote or backslash is
  // checked as UTF-8 and appended in one piece, and escapes are decoded between runs. With out
  // null, the same checks run and nothing is stored.
  bool read_string(std::string* out) {
    ++pos_;  // opening quote
    std::size_t start = pos_;
    while (true) {
      if (at_end()) return set_error("EOF while parsing a string");
      auto c = static_cast<unsigned char>(peek());
      if (c == '"' || c == '\\') {
        std::string_view raw = text_.substr(start, pos_ - start);
        if (!is_valid_utf8(raw)) return set_error("invalid unicode code point");
        if (out) out->append(raw);
        ++pos_;
        if (c == '"') return true;
        if (!read_escape(out)) return false;
        start = pos_;
        continue;
      }
      // Raw bytes below 0x20 must be escaped. 0x7F and bytes from 0x80 up pass here, and the
      // latter are judged by is_valid_utf8.
      if (c < 0x20) return set_error("control character (\\u0000-\\u001F) found while parsing a string");
      ++pos_;
    }
  }

  // Succeeds only if the whole span parses and the result is finite. from_chars reports overflow
  // through ec, so "1e400" fails.
  static bool read_float(Value& out, const char* first, const char* last) {
    auto [ptr, ec] = std::from_chars(first, last, out.float_number);
    return ec == std::errc{} && ptr == last && std::isfinite(out.float_number);
  }

  // Checks the JSON number grammar: an optional minus, then 0 or digits without a leading zero,
  // then an optional fraction and an optional exponent, each needing at least one digit. "01",
  // "1." and "-" all fail.
  bool read_number(Value* out) {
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
    if (!out) {
      Value unused;
      // An unbuilt number is range-checked only when check_numbers_ is set. pos_ goes back so the
      // error points at the number's first character.
      if (check_numbers_ && !read_float(unused, first, last)) {
        pos_ = start;
        return set_error("number out of range");
      }
      return true;
    }
    // Every JSON number is accepted; one that is no 64-bit integer is a floating-point number,
    // which no protocol key takes, so its value is never needed.
    out->type = Value::Type::Float;
    // float_number is filled only when check_numbers_ is set.
    if (check_numbers_ && !read_float(*out, first, last)) {
      pos_ = start;
      return set_error("number out of range");
    }
    // Integers also get an exact value. Non-negative ones become Unsigned when they fit 64 bits,
    // and negative ones become Signed when they fit int64. Others stay Float; for example,
    // 18446744073709551616 (2^64) stays Float.
    if (!integral) return true;
    if (negative) {
      std::int64_t v;
      if (std::from_chars(first, last, v).ec == std::errc{}) {
        out->type = v == 0 ? Value::Type::Unsigned : Value::Type::Signed;  // "-0" is zero
        out->signed_number = v;
        out->unsigned_number = 0;
      }
    } else {
      std::uint64_t v;
      if (std::from_chars(first, last, v).ec == std::errc{}) {
        out->type = Value::Type::Unsigned;
        out->unsigned_number = v;
      }
    }
    return true;
  }
};

}  // namespace

// Builds only what the shape names, and no number is range-checked.
std::expected<Value, std::string> read(std::string_view text, const Shape& shape, int max_depth) {
  return Reader(text, max_depth).read_document(shape);
}

// Builds every value, so the empty shape is never consulted, and every number is range-checked.
std::expected<Value, std::string> read(std::string_view text, int max_depth) {
  static const Shape kNone{};
  return Reader(text, max_depth, true).read_document(kNone);
}

// Like the shaped read, but every number, built or not, must parse as a finite double.
std::expected<Value, std::string> read_record(std::string_view text, const Shape& shape, int max_depth) {
  return Reader(text, max_depth, false, true).read_document(shape);
}

// Hands each item of a top-level list of objects to take; see read_list.
std::expected<void, std::string> read_each(std::string_view text, const Shape& item_shape, const TakeItem& take,
                                           std::size_t max_items, int max_depth) {
  return Reader(text, max_depth, false, true).read_list(item_shape, take, max_items);
}

// Both integer kinds share the name "integer".
std::string describe_kind(const Value& value) {
  switch (value.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return "boolean";
    case Value::Type::Unsigned:
    case Value::Type::Signed: return "integer";
    case Value::Type::Float: return "floating point";
    case Value::Type::String: return "string";
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "value";
}

// Fixed notation is used for zero and for magnitudes from 1e-5 up to below 1e16, and scientific
// notation otherwise. Without a precision, to_chars gives the shortest text that reads back as the
// same value.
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
  // Drops the '+' after 'e' and the leading zeros of the exponent, but keeps its last digit. For
  // example, "1e-07" loses the 0 after "e-" and becomes "1e-7".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' && i > 0 && text[i - 1] == 'e') continue;
    bool exponent_start = !out.empty() && (out.back() == 'e' || (out.back() == '-' && out.size() > 1 && out[out.size() - 2] == 'e'));
    if (text[i] == '0' && exponent_start && i + 1 < text.size()) continue;
    out.push_back(text[i]);
  }
  // Text with no point and no exponent gets ".0", so 3.0, which to_chars prints as "3", becomes
  // "3.0". inf and nan contain 'i' or 'n' and are left unchanged.
  if (out.find_first_of(".e") == std::string::npos && out.find_first_of("in") == std::string::npos) out += ".0";
  return out;
}

// The kind plus the value, for example integer `5`, or string followed by the debug-quoted text.
// Lists and maps show only their kind.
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
