#pragma once
// Building blocks of the strict protocol readers: tag lookup, field walking and typed values,
// each reporting the first fault as the protocol's error text. A text names the key and the kind
// of fault, never a value of the line: the service logs these texts, and a line may carry a
// private key or text made to look like a log line.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessaline/common/json_value.hpp"

namespace tessaline::protocol::detail {

using json::Value;
using Fault = std::string;

template <class T>
using Read = std::expected<T, Fault>;

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

Fault invalid_type(const Value& found, std::string_view expected);
Fault invalid_value(std::string_view found, std::string_view expected);
Fault missing_field(std::string_view key);
Fault duplicate_field(std::string_view key);
Fault unknown_variant(std::span<const std::string_view> names);

// The value must be an object, else "invalid type: ..., expected <what>".
std::optional<Fault> require_object(const Value& value, std::string_view what);

// Finds the tag key among the members (anywhere, exactly once) and returns the variant's index.
Read<std::size_t> read_tag(const Value& object, std::string_view tag_key, std::span<const std::string_view> names);

// Walks the members except the tag key; for each known key calls visit(index, value), which
// returns a fault or nothing. Repeated known keys are faults; unknown keys are skipped.
template <std::size_t N, class Visit>
std::optional<Fault> walk_fields(const Value& object, std::string_view tag_key,
                                 const std::array<std::string_view, N>& keys, std::array<bool, N>& seen,
                                 Visit&& visit) {
  for (const auto& member : object.members) {
    if (member.key == tag_key) continue;
    for (std::size_t i = 0; i < N; ++i) {
      if (member.key != keys[i]) continue;
      if (seen[i]) return duplicate_field(keys[i]);
      seen[i] = true;
      if (auto fault = visit(i, member.value)) return fault;
      break;
    }
  }
  return std::nullopt;
}

// walk_fields, then the first of the `required` keys (by index) that was not there.
template <std::size_t N, class Visit>
std::optional<Fault> read_members(const Value& object, std::string_view tag_key,
                                  const std::array<std::string_view, N>& keys,
                                  std::initializer_list<std::size_t> required, Visit&& visit) {
  std::array<bool, N> seen{};
  if (auto fault = walk_fields(object, tag_key, keys, seen, visit)) return fault;
  for (std::size_t i : required) {
    if (!seen[i]) return missing_field(keys[i]);
  }
  return std::nullopt;
}

Read<std::uint64_t> read_u64(const Value& value);

// A message sent under a number: its `request_id` and its payload, the second of `keys`, read by
// `read_payload` into `payload`. Both are required.
template <class Message, class Payload, class ReadPayload>
Read<Message> read_numbered(const Value& object, const std::array<std::string_view, 2>& keys,
                            Payload Message::*payload, ReadPayload read_payload) {
  Message message;
  auto fault = read_members(object, "kind", keys, {0, 1}, [&](std::size_t i, const Value& v) -> std::optional<Fault> {
    if (i == 0) {
      auto id = read_u64(v);
      if (!id) return id.error();
      message.request_id = *id;
      return std::nullopt;
    }
    auto read = read_payload(v);
    if (!read) return read.error();
    message.*payload = std::move(*read);
    return std::nullopt;
  });
  if (fault) return std::unexpected(*fault);
  return message;
}
Read<std::uint32_t> read_u32(const Value& value);
Read<std::int64_t> read_i64(const Value& value);
Read<bool> read_bool(const Value& value);
Read<std::string> read_string(const Value& value);

// A unit enumeration given by name: "unknown variant" for another name, else "expected string or map".
Read<std::size_t> read_enum_name(const Value& value, std::span<const std::string_view> names);

// Null reads as absent; anything else goes through read.
template <class T, class F>
Read<std::optional<T>> read_nullable(const Value& value, F read) {
  if (value.type == Value::Type::Null) return std::optional<T>{};
  auto result = read(value);
  if (!result) return std::unexpected(result.error());
  return std::optional<T>(std::move(*result));
}

}  // namespace tessaline::protocol::detail
