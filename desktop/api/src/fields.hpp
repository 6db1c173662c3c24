#pragma once
// Reads the members of one JSON object into a record's fields. The first fault is kept and
// reported by finish(); later reads return defaults.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaline/desktop/api/records.hpp"

namespace tessaline::desktop::api {

class Fields {
 public:
  explicit Fields(const json::Value& value);

  // The one member named `key`, or null when absent; a second one is a fault.
  const json::Value* find(std::string_view key);
  // The one member under any of `keys`; more than one of them is a fault.
  const json::Value* find_one_of(std::initializer_list<std::string_view> keys, std::string_view field);

  std::string required_string(std::string_view key);
  std::optional<std::string> optional_string(std::string_view key);  // null or absent: none
  std::string string_or_empty(std::string_view key);
  std::int64_t required_i64(std::string_view key);
  std::optional<std::int64_t> optional_i64(std::string_view key);
  std::int32_t required_i32(std::string_view key);
  std::optional<std::int32_t> optional_i32(std::string_view key);
  std::uint64_t required_u64(std::string_view key);
  std::optional<std::uint64_t> optional_u64(std::string_view key);
  std::optional<double> optional_number(std::string_view key);
  bool bool_or_false(std::string_view key);  // absent: false; null is a fault
  bool required_bool(std::string_view key);
  std::vector<std::string> strings_or_empty(std::string_view key);
  json::Value any_or_null(std::string_view key);

  // Reads a value the way the field's type asks; null only when the caller allows it.
  std::optional<std::string> as_string(const json::Value& value, std::string_view key);
  std::optional<std::int64_t> as_i64(const json::Value& value, std::string_view key);

  void fault(std::string text) {
    if (!error_) error_ = std::move(text);
  }
  bool ok() const { return !error_.has_value(); }

  template <class T>
  Decoded<T> finish(T record) {
    if (error_) return std::unexpected(*error_);
    return record;
  }

 private:
  const json::Value& object_;
  std::optional<std::string> error_;
};

}  // namespace tessaline::desktop::api
