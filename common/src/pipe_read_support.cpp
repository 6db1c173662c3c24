/*
 * Builds the protocol's fault texts and reads typed scalars and variant tags out of parsed JSON
 * values. Each reader returns either the value or the first fault as a string. A fault text joins
 * fixed wording with key and variant names given by the caller, or with the kind of the found
 * value from json::describe_kind. read_tag and read_enum_name share expected_names to list the
 * accepted names. The header's templates call these readers from their visit callbacks, so a fault
 * made here reaches the caller of the line parser unchanged.
 */
#include "pipe_read_support.hpp"

#include <limits>

#include <fmt/format.h>

namespace tessaline::protocol::detail {

std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  // One and two names are special-cased, and three or more become "one of `a`, `b`, `c`". An empty
  // span falls through to the loop and gives just "one of ".
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Fault invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json::describe_kind(found), expected);
}

Fault invalid_value(std::string_view found, std::string_view expected) {
  // `found` is a kind ("negative integer"), never the value: the line may be anybody's text.
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

Fault missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
Fault duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

Fault unknown_variant(std::span<const std::string_view> names) {
  return fmt::format("unknown variant, expected {}", expected_names(names));
}

// Success is an empty optional, so a caller can test the result directly in an if-initializer and
// return the fault.
std::optional<Fault> require_object(const Value& value, std::string_view what) {
  if (value.type == Value::Type::Object) return std::nullopt;
  return invalid_type(value, what);
}

// Scans every member instead of stopping at the first match. A second tag key is then reported as
// a duplicate even when the first one was valid. A non-string or unknown name fails at its first
// occurrence.
Read<std::size_t> read_tag(const Value& object, std::string_view tag_key, std::span<const std::string_view> names) {
  std::optional<std::size_t> found;
  for (const auto& member : object.members) {
    if (member.key != tag_key) continue;
    if (found) return std::unexpected(duplicate_field(tag_key));
    if (member.value.type != Value::Type::String) {
      return std::unexpected(invalid_type(member.value, "variant identifier"));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The loop goes on after a match, so if `names` held the same name twice, the later index
      // would win.
      if (names[i] == member.value.text) found = i;
    }
    if (!found) return std::unexpected(unknown_variant(names));
  }
  // Only reached when no member had the tag key, e.g. `{}` read with tag "op" gives "missing field
  // `op`".
  if (!found) return std::unexpected(missing_field(tag_key));
  return *found;
}

Read<std::uint64_t> read_u64(const Value& value) {
  if (value.type == Value::Type::Unsigned) return value.unsigned_number;
  // Any Signed value is reported as a negative integer rather than as a type mismatch.
  if (value.type == Value::Type::Signed) {
    return std::unexpected(invalid_value("negative integer", "u64"));
  }
  return std::unexpected(invalid_type(value, "u64"));
}

Read<std::uint32_t> read_u32(const Value& value) {
  // Values above 4294967295 are rejected, not truncated: 4294967296 gives "invalid value: integer
  // too large, expected u32".
  if (value.type == Value::Type::Unsigned && value.unsigned_number <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(value.unsigned_number);
  }
  if (value.type == Value::Type::Unsigned) return std::unexpected(invalid_value("integer too large", "u32"));
  if (value.type == Value::Type::Signed) return std::unexpected(invalid_value("negative integer", "u32"));
  return std::unexpected(invalid_type(value, "u32"));
}

Read<std::int64_t> read_i64(const Value& value) {
  if (value.type == Value::Type::Signed) return value.signed_number;
  if (value.type == Value::Type::Unsigned) {
    // Unsigned values up to 9223372036854775807 convert; 9223372036854775808 and above give
    // "integer too large, expected i64".
    if (value.unsigned_number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value.unsigned_number);
    }
    return std::unexpected(invalid_value("integer too large", "i64"));
  }
  return std::unexpected(invalid_type(value, "i64"));
}

Read<bool> read_bool(const Value& value) {
  if (value.type == Value::Type::Bool) return value.boolean;
  return std::unexpected(invalid_type(value, "a boolean"));
}

Read<std::string> read_string(const Value& value) {
  if (value.type == Value::Type::String) return value.text;
  return std::unexpected(invalid_type(value, "a string"));
}

Read<std::size_t> read_enum_name(const Value& value, std::span<const std::string_view> names) {
  // A non-string such as the integer 1 gives "invalid type: integer, expected string or map". A
  // string matching none of the names gives the unknown-variant text listing all of them.
  if (value.type != Value::Type::String) return std::unexpected(invalid_type(value, "string or map"));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == value.text) return i;
  }
  return std::unexpected(unknown_variant(names));
}

}  // namespace tessaline::protocol::detail
