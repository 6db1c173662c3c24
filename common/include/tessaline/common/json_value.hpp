#pragma once
// A strict JSON reader that keeps every object member in order, duplicates included,
// so that protocol readers can reject repeated keys and report faults exactly.
// Error texts name the fault and its position, never a piece of the input.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::json {

struct Member;

struct Value {
  enum class Type { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t unsigned_number = 0;  // non-negative integers
  std::int64_t signed_number = 0;     // negative integers
  double float_number = 0;            // fractions, exponents and integers past 64 bits
  std::string text;
  std::vector<Value> items;
  std::vector<Member> members;
};

struct Member {
  std::string key;
  Value value;
};

// Arrays and objects nest at most this deep, the outer value counted as the first.
inline constexpr int kMaxDepth = 127;

// Reads exactly one JSON value with optional whitespace around it.
std::expected<Value, std::string> read(std::string_view text, int max_depth = kMaxDepth);

// How reader errors describe a value that has the wrong type, e.g. "integer `5`", "string \"x\"", "map".
std::string describe(const Value& value);

// A floating-point number as reader errors show it: shortest form, always with a fraction or exponent.
std::string float_text(double value);

}  // namespace tessaline::json
