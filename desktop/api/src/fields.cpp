/*
 * Implements the Fields readers. Each accessor finds one member through find_one_of, which walks
 * the whole object so that a repeated key is caught, and then checks the value's type and range.
 * fault() keeps only the first message. After that, every lookup finds nothing, so later reads
 * return zero, empty or none and add no message of their own. A reader that fails still returns
 * such a default, so the caller can go on filling a record that finish() will then turn into that
 * first error.
 */
#include "fields.hpp"

#include <cmath>
#include <limits>

namespace tessaline::desktop::api {
namespace {

using Type = json::Value::Type;

// Error texts name a field in backticks, e.g. `email`.
std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

}  // namespace

Fields::Fields(const json::Value& value) : object_(value) {
  // A non-object faults at once, and because find_one_of checks ok() first, none of its members is
  // ever looked at.
  if (value.type != Type::Object) fault("invalid type: " + json::describe(value) + ", expected a map");
}

const json::Value* Fields::find(std::string_view key) { return find_one_of({key}, key); }

// The loop does not stop at the first match, so any second listed key faults. With keys {"a",
// "b"}, an object holding both "a" and "b" faults as a duplicate `field`. The result points into
// object_ and lives as long as the value that was read.
const json::Value* Fields::find_one_of(std::initializer_list<std::string_view> keys, std::string_view field) {
  // Once a fault is set, every lookup reports absence.
  if (!ok()) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& member : object_.members) {
    bool listed = false;
    for (const auto key : keys) listed = listed || member.key == key;
    if (!listed) continue;
    if (found != nullptr) {
      fault("duplicate field " + quoted(field));
      return nullptr;
    }
    found = &member.value;
  }
  return found;
}

std::optional<std::string> Fields::as_string(const json::Value& value, std::string_view key) {
  if (value.type == Type::String) return value.text;
  fault("invalid type for " + quoted(key) + ": " + json::describe(value) + ", expected a string");
  return std::nullopt;
}

std::optional<std::int64_t> Fields::as_i64(const json::Value& value, std::string_view key) {
  // Signed values pass as they are. Unsigned values pass only up to the i64 maximum, so
  // 9223372036854775808 faults. A Float such as 3.0 faults too.
  if (value.type == Type::Signed) return value.signed_number;
  if (value.type == Type::Unsigned &&
      value.unsigned_number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.unsigned_number);
  }
  fault("invalid value for " + quoted(key) + ": " + json::describe(value) + ", expected i64");
  return std::nullopt;
}

std::string Fields::required_string(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) {
    // find also returns null after an earlier fault, including a duplicate. The ok() check keeps
    // that first message instead of adding "missing field".
    if (ok()) fault("missing field " + quoted(key));
    return {};
  }
  // A wrong type faults and reads as "".
  return as_string(*value, key).value_or("");
}

std::optional<std::string> Fields::optional_string(std::string_view key) {
  const auto* value = find(key);
  // An explicit null reads as none, just as absence does.
  if (value == nullptr || value->type == Type::Null) return std::nullopt;
  return as_string(*value, key);
}

std::string Fields::string_or_empty(std::string_view key) {
  const auto* value = find(key);
  // Absent reads as "", but a null is still a type fault.
  if (value == nullptr) return {};
  return as_string(*value, key).value_or("");
}

std::int64_t Fields::required_i64(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) {
    if (ok()) fault("missing field " + quoted(key));
    return 0;
  }
  return as_i64(*value, key).value_or(0);
}

std::optional<std::int64_t> Fields::optional_i64(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr || value->type == Type::Null) return std::nullopt;
  return as_i64(*value, key);
}

std::int32_t Fields::required_i32(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) {
    if (ok()) fault("missing field " + quoted(key));
    return 0;
  }
  auto wide = as_i64(*value, key);
  if (!wide) return 0;
  // The value is read as i64 first and then narrowed. For example, 3000000000 faults as out of the
  // i32 range.
  if (*wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max()) {
    fault("invalid value for " + quoted(key) + ": out of the i32 range");
    return 0;
  }
  return static_cast<std::int32_t>(*wide);
}

std::optional<std::int32_t> Fields::optional_i32(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr || value->type == Type::Null) return std::nullopt;
  auto wide = as_i64(*value, key);
  if (!wide) return std::nullopt;
  if (*wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max()) {
    fault("invalid value for " + quoted(key) + ": out of the i32 range");
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*wide);
}

std::uint64_t Fields::required_u64(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) {
    if (ok()) fault("missing field " + quoted(key));
    return 0;
  }
  // Only Unsigned values are accepted. A Signed or Float value faults.
  if (value->type == Type::Unsigned) return value->unsigned_number;
  fault("invalid value for " + quoted(key) + ": " + json::describe(*value) + ", expected u64");
  return 0;
}

std::optional<std::uint64_t> Fields::optional_u64(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr || value->type == Type::Null) return std::nullopt;
  if (value->type == Type::Unsigned) return value->unsigned_number;
  fault("invalid value for " + quoted(key) + ": " + json::describe(*value) + ", expected u64");
  return std::nullopt;
}

std::optional<double> Fields::optional_number(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr || value->type == Type::Null) return std::nullopt;
  switch (value->type) {
    // Integers are widened to double, so an unsigned value above 2^53 may lose precision.
    case Type::Unsigned: return static_cast<double>(value->unsigned_number);
    case Type::Signed: return static_cast<double>(value->signed_number);
    case Type::Float: return value->float_number;
    default:
      fault("invalid type for " + quoted(key) + ": " + json::describe(*value) + ", expected f64");
      return std::nullopt;
  }
}

bool Fields::bool_or_false(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) return false;
  // Absent reads as false. A null, or any other non-boolean, faults.
  if (value->type == Type::Bool) return value->boolean;
  fault("invalid type for " + quoted(key) + ": " + json::describe(*value) + ", expected a boolean");
  return false;
}

bool Fields::required_bool(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) {
    if (ok()) fault("missing field " + quoted(key));
    return false;
  }
  if (value->type == Type::Bool) return value->boolean;
  fault("invalid type for " + quoted(key) + ": " + json::describe(*value) + ", expected a boolean");
  return false;
}

std::vector<std::string> Fields::strings_or_empty(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) return {};
  if (value->type != Type::Array) {
    fault("invalid type for " + quoted(key) + ": " + json::describe(*value) + ", expected a sequence");
    return {};
  }
  std::vector<std::string> out;
  for (const auto& item : value->items) {
    auto text = as_string(item, key);
    // The first item that is not a string faults, and the whole list is dropped as empty.
    if (!text) return {};
    out.push_back(std::move(*text));
  }
  return out;
}

json::Value Fields::any_or_null(std::string_view key) {
  const auto* value = find(key);
  // The found value is copied. An absent key, or a lookup after a fault, gives a default Value.
  return value == nullptr ? json::Value{} : *value;
}

}  // namespace tessaline::desktop::api
