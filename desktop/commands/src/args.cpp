/*
 * Parses a command's arguments once; each typed getter then looks up one key through find and
 * checks its JSON type. It returns either the value or a rejection text built by invalid, which
 * names the key, the command and, through found, what was actually there. A body that fails to
 * parse or is not an object leaves readable_ false, so every getter then refuses with the same
 * reason.
 */
#include "args.hpp"

#include <limits>

namespace tessaline::desktop::commands {
namespace {

using nlohmann::json;

// Describes the offending value for the error text. Scalars show their value, e.g. 7 gives
// "integer `7`", while strings and containers only name their kind.
std::string found(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    default: return "an unexpected value";
  }
}

// Accepts any integer that fits int64: signed ones as they are, unsigned ones only up to the int64
// maximum, so 9223372036854775808 is refused.
std::optional<std::int64_t> as_int64(const json& value) {
  // is_number_integer is also true for unsigned values, hence the exclusion and the separate range
  // check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;  // floats (5.0 too) and integers past the signed 64-bit range
}

}  // namespace

Args::Args(std::string_view command, std::string_view args_json) : command_(command) {
  // With exceptions off, malformed text yields a discarded value rather than a throw, and
  // is_object is false for it.
  object_ = json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  readable_ = object_.is_object();
}

std::string Args::invalid(std::string_view key, std::string_view why) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(why);
}

std::expected<const nlohmann::json*, std::string> Args::find(std::string_view key, bool required) const {
  if (!readable_) return std::unexpected(invalid(key, "the arguments are not a JSON object"));
  const auto it = object_.find(key);
  if (it == object_.end()) {
    if (required) return std::unexpected(invalid(key, "missing required key `" + std::string(key) + "`"));
    // A missing optional key is told apart from a present null: nullptr here, a pointer to the
    // null value otherwise.
    return nullptr;
  }
  return &*it;
}

std::expected<std::string, std::string> Args::string(std::string_view key) const {
  auto value = find(key, true);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(invalid(key, "expected a string, found " + found(**value)));
  return (*value)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> Args::optional_string(std::string_view key) const {
  auto value = find(key, false);
  if (!value) return std::unexpected(value.error());
  // Missing and explicit null both mean absent; any other non-string type is still refused.
  if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>();
  if (!(*value)->is_string()) return std::unexpected(invalid(key, "expected a string, found " + found(**value)));
  return (*value)->get<std::string>();
}

std::expected<std::int64_t, std::string> Args::integer(std::string_view key) const {
  auto value = find(key, true);
  if (!value) return std::unexpected(value.error());
  auto number = as_int64(**value);
  if (!number) return std::unexpected(invalid(key, "expected a signed 64-bit integer, found " + found(**value)));
  return *number;
}

std::expected<std::vector<std::int64_t>, std::string> Args::integer_list(std::string_view key) const {
  auto value = find(key, true);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_array()) return std::unexpected(invalid(key, "expected a sequence, found " + found(**value)));
  std::vector<std::int64_t> out;
  // The first element that is not an int64 rejects the whole list, e.g. [1, 2.5] fails with
  // "floating point `2.5`".
  for (const auto& item : **value) {
    auto number = as_int64(item);
    if (!number) return std::unexpected(invalid(key, "expected a signed 64-bit integer, found " + found(item)));
    out.push_back(*number);
  }
  return out;
}

std::expected<bool, std::string> Args::boolean(std::string_view key) const {
  auto value = find(key, true);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_boolean()) return std::unexpected(invalid(key, "expected a boolean, found " + found(**value)));
  return (*value)->get<bool>();
}

}  // namespace tessaline::desktop::commands
