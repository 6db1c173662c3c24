#pragma once
// A strict JSON reader for the protocol readers. It builds only what a protocol reader looks at:
// the members under known keys, in order, a repeated known key kept once more so that it can be
// rejected. Everything else (ignored keys, the insides of arrays and of objects no reader looks
// into) is checked for syntax and depth and then dropped, so reading costs little memory beyond
// the line. Error texts name the fault and its position, never a piece of the input.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::json {

struct Member;
class ItemSink;

struct Value {
  enum class Type { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Type type = Type::Null;  // Float: fractions, exponents and integers past 64 bits; not converted
  bool boolean = false;
  std::uint64_t unsigned_number = 0;  // non-negative integers
  std::int64_t signed_number = 0;     // negative integers
  double float_number = 0;            // read(text) only: fractions, exponents and integers past 64 bits
  std::string text;
  std::vector<Value> items;
  std::vector<Member> members;
  std::shared_ptr<ItemSink> sink;  // a list whose items went to a sink as they were read
};

// Takes a list's items one at a time as they are read, into a form of the caller's own, so that
// a long list never stands whole as values. An error ends the reading.
class ItemSink {
 public:
  virtual ~ItemSink() = default;
  virtual std::expected<void, std::string> take(Value&& item) = 0;
};

struct Member {
  std::string key;
  Value value;
};

struct Shape;

// What of a list under a known key is built.
enum class Items {
  Dropped,  // only its kind is kept
  Objects,  // a list of records: each item an object built by the key's `object` shape
  Texts,    // a list of strings
};

// A key whose value is built; `object` is the shape of that value when it is an object whose own
// members are looked at (nullptr: only its kind is kept). A list's items are built as `items`
// says; an item of another kind is a fault, so that a long list of the wrong kind costs nothing.
struct KnownKey {
  std::string_view key;
  const Shape* object = nullptr;
  Items items = Items::Dropped;
  // A built list longer than this is a fault before its next item is read.
  std::size_t max_items = SIZE_MAX;
  // With it, a built list's items go to a new sink (kept in the list's `sink`), not to `items`.
  std::shared_ptr<ItemSink> (*new_sink)() = nullptr;
};

// The keys of an object whose values are built.
struct Shape {
  std::span<const KnownKey> keys;
};

// Arrays and objects nest at most this deep, the outer value counted as the first.
inline constexpr int kMaxDepth = 127;

// Reads exactly one JSON value with optional whitespace around it; an object at the top is built
// by `shape`.
std::expected<Value, std::string> read(std::string_view text, const Shape& shape, int max_depth = kMaxDepth);

// Reads exactly one JSON value and builds all of it (for texts of our own).
std::expected<Value, std::string> read(std::string_view text, int max_depth = kMaxDepth);

// As read(text, shape), with the numbers that are built read as read(text) reads them, and a
// number out of range anywhere a fault: for the panel's replies, decoded into records.
std::expected<Value, std::string> read_record(std::string_view text, const Shape& shape, int max_depth = kMaxDepth);

// Reads a JSON list of objects, each built by `item_shape` and handed to `take` before the next
// one is read, so a long list never stands whole as values. An error from `take` ends the reading
// and is returned.
using TakeItem = std::function<std::expected<void, std::string>(Value&&)>;
std::expected<void, std::string> read_each(std::string_view text, const Shape& item_shape, const TakeItem& take,
                                           std::size_t max_items = SIZE_MAX, int max_depth = kMaxDepth);

// A value's kind only ("integer", "string", "map"): for texts that must not quote the input.
std::string describe_kind(const Value& value);

// How reader errors describe a value that has the wrong type, e.g. "integer `5`", "string \"x\"", "map".
std::string describe(const Value& value);

// A floating-point number as reader errors show it: shortest form, always with a fraction or exponent.
std::string float_text(double value);

}  // namespace tessaline::json
