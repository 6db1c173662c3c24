/*
 * Message types for the line protocol between the desktop program and the tunnel service. The
 * desktop program sends a ClientMessage that holds a request_id and one Request. The service sends
 * ServerMessage values. Each of those is either a Response that carries a request_id, or an Event
 * such as a state change or traffic counters. StatusSnapshot is shared by the status response and
 * the state-changed event. Every struct has defaulted equality, so decoded messages can be
 * compared member by member.
 */
#pragma once
// Messages of the line protocol between the desktop program and the tunnel service.
// One definition for both programs; the codec lives in pipe_codec.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tessaline::protocol {

// pipe_names and the client reader map names to these values by position, so the order of the
// enumerators is part of how names are decoded.
enum class Flavor { Standard, Amnezia };

// state_name and state_from_name index a name table in this order.
enum class TunnelState { Disconnected, Connecting, Connected, Reconnecting, Disconnecting, Failed };

struct TunnelConfig {  // the only variant, "wire_guard"
  Flavor flavor = Flavor::Standard;
  std::string name;
  std::string conf;
  std::optional<std::string> panel_host;
  bool operator==(const TunnelConfig&) const = default;
};

namespace request {
struct Hello { bool operator==(const Hello&) const = default; };
struct Connect { TunnelConfig tunnel; bool operator==(const Connect&) const = default; };
struct Disconnect { bool operator==(const Disconnect&) const = default; };
struct Status { bool operator==(const Status&) const = default; };
struct Shutdown { bool operator==(const Shutdown&) const = default; };
struct SetKillSwitch { bool enabled = false; bool operator==(const SetKillSwitch&) const = default; };
}  // namespace request

using Request = std::variant<request::Hello, request::Connect, request::Disconnect, request::Status,
                             request::Shutdown, request::SetKillSwitch>;

struct ClientMessage {  // the only variant, "request"
  // Defaults to 0. server::Response carries a request_id of the same type.
  std::uint64_t request_id = 0;
  Request request;
  bool operator==(const ClientMessage&) const = default;
};

struct StatusSnapshot {
  TunnelState state = TunnelState::Disconnected;
  // Each optional is empty when unset, which is distinct from a zero value.
  std::optional<std::string> active;
  std::optional<std::int64_t> since_unix;
  std::optional<std::int64_t> last_handshake_unix;
  bool operator==(const StatusSnapshot&) const = default;
};

namespace response {
struct Ok { bool operator==(const Ok&) const = default; };
struct Hello { std::string version; bool operator==(const Hello&) const = default; };
struct Status { StatusSnapshot snapshot; bool operator==(const Status&) const = default; };
struct Error { std::string message; bool operator==(const Error&) const = default; };
}  // namespace response

using Response = std::variant<response::Ok, response::Hello, response::Status, response::Error>;

namespace event {
struct StateChanged { StatusSnapshot snapshot; bool operator==(const StateChanged&) const = default; };
struct Stats {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  // rtt_ms may be absent, while the two byte counters always hold a value, 0 by default.
  std::optional<std::uint32_t> rtt_ms;
  bool operator==(const Stats&) const = default;
};
}  // namespace event

using Event = std::variant<event::StateChanged, event::Stats>;

namespace server {
struct Response { std::uint64_t request_id = 0; protocol::Response response; bool operator==(const Response&) const = default; };
// Unlike server::Response, an Event carries no request_id.
struct Event { protocol::Event event; bool operator==(const Event&) const = default; };
}  // namespace server

using ServerMessage = std::variant<server::Response, server::Event>;

inline constexpr const char* kServiceVersion = "0.2.45";

}  // namespace tessaline::protocol
