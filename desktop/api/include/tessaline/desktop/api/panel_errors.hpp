#pragma once
// The one mapping of panel outcomes to command errors, and the strict reading of reply bodies.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "tessaline/common/json_value.hpp"
#include "tessaline/desktop/api/panel_transport.hpp"
#include "tessaline/desktop/api/records.hpp"
#include "tessaline/desktop/command_error.hpp"

namespace tessaline::desktop::api {

inline constexpr std::string_view kDecodeFailureText = "error decoding response body";

// A failed exchange: a connection failure or a time-out is panel_unreachable, anything else
// network with the client's text.
CommandError map_send_error(const SendFailure& failure);

// A reply that is neither 2xx nor handled by the call itself.
CommandError error_from_response(const PanelReply& reply);

// The common status steps: a failed exchange mapped, 2xx passed on, 401 unauthorized, any other
// status through error_from_response.
std::expected<PanelReply, CommandError> common_status(SendOutcome outcome);

// The whole body as the call's record; any fault is network "error decoding response body". Only
// what the record names is built, so a reply costs little beyond its bytes.
template <class T>
std::expected<T, CommandError> decode_json_response(const PanelReply& reply, Decoded<T> (*read)(const json::Value&)) {
  auto value = json::read_record(reply.body, record_shape<T>());
  if (!value) return std::unexpected(CommandError::Network{std::string(kDecodeFailureText)});
  auto record = read(*value);
  if (!record) return std::unexpected(CommandError::Network{std::string(kDecodeFailureText)});
  return std::move(*record);
}

// A body that is a list of records, each read as soon as it is parsed.
template <class T>
std::expected<std::vector<T>, CommandError> decode_json_list(const PanelReply& reply,
                                                             Decoded<T> (*read)(const json::Value&)) {
  std::vector<T> list;
  auto done = json::read_each(
      reply.body, record_shape<T>(),
      [&](json::Value&& item) -> std::expected<void, std::string> {
        auto record = read(item);
        if (!record) return std::unexpected(record.error());
        list.push_back(std::move(*record));
        return {};
      },
      kMaxListedRecords);
  if (!done) return std::unexpected(CommandError::Network{std::string(kDecodeFailureText)});
  return list;
}

// A body that is a list of records, written again as the command's reply text: each record is
// read, passed to `complete` and written before the next one is parsed, so neither the records
// nor a tree of them ever stand whole.
template <class T, class Complete>
std::expected<std::string, CommandError> relay_json_list(const PanelReply& reply, Decoded<T> (*read)(const json::Value&),
                                                         Complete&& complete) {
  std::string out = "[";
  auto done = json::read_each(
      reply.body, record_shape<T>(),
      [&](json::Value&& item) -> std::expected<void, std::string> {
        auto record = read(item);
        if (!record) return std::unexpected(record.error());
        complete(*record);
        if (out.size() > 1) out += ',';
        append_json(out, *record);
        return {};
      },
      kMaxListedRecords);
  if (!done) return std::unexpected(CommandError::Network{std::string(kDecodeFailureText)});
  out += ']';
  return out;
}

template <class T>
std::expected<std::string, CommandError> relay_json_list(const PanelReply& reply, Decoded<T> (*read)(const json::Value&)) {
  return relay_json_list(reply, read, [](T&) {});
}

// A Retry-After value in whole seconds: visible ASCII only, digits with an optional leading "+",
// within 64 bits; anything else gives nothing.
std::optional<std::uint64_t> parse_retry_after(std::optional<std::string_view> value);

}  // namespace tessaline::desktop::api
