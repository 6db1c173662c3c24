// Reader of the lines the tunnel service sends (ServerMessage), used by the desktop program.
// Same strict rules as the service's reader; the snapshot's optional keys and rtt_ms may be missing.

#include "pipe_read_support.hpp"
#include "tessaline/common/pipe_codec.hpp"

namespace tessaline::protocol {
namespace {

using namespace detail;

// Index order matters: read_tag returns the position in these arrays, and the dispatch below
// relies on it (kKinds 0 is response and 1 is event, kEvents 0 is state_changed).
constexpr std::array<std::string_view, 2> kKinds{"response", "event"};
constexpr std::array<std::string_view, 4> kResponseOps{"ok", "hello", "status", "error"};
constexpr std::array<std::string_view, 2> kEvents{"state_changed", "stats"};
// The order must match TunnelState's enumerators, because read_snapshot casts the matched index
// straight to TunnelState: "connected" becomes TunnelState value 2.
constexpr std::array<std::string_view, 6> kStates{"disconnected", "connecting",    "connected",
                                                  "reconnecting", "disconnecting", "failed"};

// The keys any variant reads, level by level; values under other keys are never built.
constexpr json::KnownKey kResponseKeys[] = {{"op"},    {"version"},    {"message"},
                                            {"state"}, {"active"},     {"since_unix"},
                                            {"last_handshake_unix"}};
constexpr json::Shape kResponseShape{kResponseKeys};
constexpr json::KnownKey kEventKeys[] = {{"event"},      {"state"},    {"active"},   {"since_unix"},
                                         {"last_handshake_unix"}, {"rx_bytes"}, {"tx_bytes"}, {"rtt_ms"}};
constexpr json::Shape kEventShape{kEventKeys};
// Only "response" and "event" carry a nested shape. The snapshot and stats keys are listed flat
// beside each tag key, because Status, StateChanged and Stats keep those fields in the same object
// as their tag.
constexpr json::KnownKey kMessageKeys[] = {
    {"kind"}, {"request_id"}, {"response", &kResponseShape}, {"event", &kEventShape}};
constexpr json::Shape kServerMessageShape{kMessageKeys};

// The four snapshot keys that follow a tag in the same object.
Read<StatusSnapshot> read_snapshot(const Value& value, std::string_view tag_key) {
  // Only state (index 0) is required. active, since_unix and last_handshake_unix are left
  // default-constructed when missing and read as empty when null.
  static constexpr std::array<std::string_view, 4> keys{"state", "active", "since_unix", "last_handshake_unix"};
  StatusSnapshot snapshot;
  auto fault = read_members(value, tag_key, keys, {0}, [&](std::size_t i, const Value& v) -> std::optional<Fault> {
    if (i == 0) {
      auto state = read_enum_name(v, kStates);
      if (!state) return state.error();
      snapshot.state = static_cast<TunnelState>(*state);
    } else if (i == 1) {
      auto active = read_nullable<std::string>(v, read_string);
      if (!active) return active.error();
      snapshot.active = std::move(*active);
    } else {
      // Indices 2 and 3 share the nullable i64 reader; the conditional below stores index 2 in
      // since_unix and index 3 in last_handshake_unix.
      auto time = read_nullable<std::int64_t>(v, read_i64);
      if (!time) return time.error();
      (i == 2 ? snapshot.since_unix : snapshot.last_handshake_unix) = *time;
    }
    return std::nullopt;
  });
  if (fault) return std::unexpected(*fault);
  return snapshot;
}

// Reads an object whose single known key besides the tag is `key`, which must be present and be a
// string. Used for Hello's version and Error's message.
Read<std::string> read_single_string(const Value& value, std::string_view tag_key, std::string_view key) {
  std::array<std::string_view, 1> keys{key};
  std::string text;
  auto fault = read_members(value, tag_key, keys, {0}, [&](std::size_t, const Value& v) -> std::optional<Fault> {
    auto s = read_string(v);
    if (!s) return s.error();
    text = std::move(*s);
    return std::nullopt;
  });
  if (fault) return std::unexpected(*fault);
  return text;
}

Read<Response> read_response(const Value& value) {
  if (auto fault = require_object(value, "internally tagged enum Response")) return std::unexpected(*fault);
  auto tag = read_tag(value, "op", kResponseOps);
  if (!tag) return std::unexpected(tag.error());
  // Cases follow kResponseOps: 0 ok, 1 hello, 2 status. read_tag only returns indices within that
  // array, so default can only be 3, error.
  switch (*tag) {
    // Ok reads no fields at all, so even repeated or mistyped keys beside "op" are not looked at.
    case 0: return response::Ok{};
    case 1: {
      auto version = read_single_string(value, "op", "version");
      if (!version) return std::unexpected(version.error());
      return response::Hello{std::move(*version)};
    }
    case 2: {
      auto snapshot = read_snapshot(value, "op");
      if (!snapshot) return std::unexpected(snapshot.error());
      return response::Status{std::move(*snapshot)};
    }
    default: {
      auto message = read_single_string(value, "op", "message");
      if (!message) return std::unexpected(message.error());
      return response::Error{std::move(*message)};
    }
  }
}

Read<Event> read_event(const Value& value) {
  if (auto fault = require_object(value, "internally tagged enum Event")) return std::unexpected(*fault);
  auto tag = read_tag(value, "event", kEvents);
  if (!tag) return std::unexpected(tag.error());
  // Any index other than 0 can only be 1, stats.
  if (*tag == 0) {
    auto snapshot = read_snapshot(value, "event");
    if (!snapshot) return std::unexpected(snapshot.error());
    return event::StateChanged{std::move(*snapshot)};
  }
  static constexpr std::array<std::string_view, 3> keys{"rx_bytes", "tx_bytes", "rtt_ms"};
  event::Stats stats;
  // rx_bytes and tx_bytes are required. A missing rtt_ms leaves the default-constructed value, and
  // null sets it empty.
  auto fault = read_members(value, "event", keys, {0, 1}, [&](std::size_t i, const Value& v) -> std::optional<Fault> {
    if (i == 2) {
      auto rtt = read_nullable<std::uint32_t>(v, read_u32);
      if (!rtt) return rtt.error();
      stats.rtt_ms = *rtt;
      return std::nullopt;
    }
    auto bytes = read_u64(v);
    if (!bytes) return bytes.error();
    (i == 0 ? stats.rx_bytes : stats.tx_bytes) = *bytes;
    return std::nullopt;
  });
  if (fault) return std::unexpected(*fault);
  return stats;
}

}  // namespace

std::expected<ServerMessage, std::string> parse_server_message(std::string_view line) {
  // The text is parsed against kServerMessageShape, so a syntax fault comes back as json::read's
  // own error before any field is examined.
  auto document = json::read(line, kServerMessageShape);
  if (!document) return std::unexpected(document.error());
  const Value& value = *document;
  if (auto fault = require_object(value, "internally tagged enum ServerMessage")) return std::unexpected(*fault);
  auto tag = read_tag(value, "kind", kKinds);
  if (!tag) return std::unexpected(tag.error());

  if (*tag == 0) {
    static constexpr std::array<std::string_view, 2> keys{"request_id", "response"};
    // Both request_id and response are required; the pointer to member tells read_numbered where
    // to store the parsed Response.
    auto message = read_numbered(value, keys, &server::Response::response, read_response);
    if (!message) return std::unexpected(message.error());
    return std::move(*message);
  }

  // An event message has no request_id. Such a key here counts as unknown and is skipped like any
  // other.
  static constexpr std::array<std::string_view, 1> keys{"event"};
  server::Event message;
  // The inner object's tag key is also "event": only the outer object's "kind" is its tag.
  auto fault = read_members(value, "kind", keys, {0}, [&](std::size_t, const Value& v) -> std::optional<Fault> {
    auto event = read_event(v);
    if (!event) return event.error();
    message.event = std::move(*event);
    return std::nullopt;
  });
  if (fault) return std::unexpected(*fault);
  return message;
}

}  // namespace tessaline::protocol
