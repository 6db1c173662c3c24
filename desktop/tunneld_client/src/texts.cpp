/*
 * Renders protocol values as text for the client. Status snapshots and stats become JSON objects
 * built from the shared field writers. Responses get a debug form with Some(...)/None options and
 * quoted strings. A pipe connect error becomes the reason the service is shown as down.
 */
#include "tessaline/desktop/tunneld_client/texts.hpp"

#include <array>
#include <fmt/format.h>

#include "tessaline/common/debug_text.hpp"
#include "tessaline/common/json_writer.hpp"
#include "tessaline/common/pipe_codec.hpp"

namespace tessaline::desktop {
namespace {

std::string_view state_debug_name(protocol::TunnelState state) {
  // Indexed by the enum's underlying value, so the names must keep the enum's order; at throws
  // std::out_of_range for any value past the sixth.
  static constexpr std::array<std::string_view, 6> kNames{"Disconnected", "Connecting",    "Connected",
                                                          "Reconnecting", "Disconnecting", "Failed"};
  return kNames.at(static_cast<std::size_t>(state));
}

void append_option_debug(std::string& out, const std::optional<std::int64_t>& value) {
  // e.g. 42 gives Some(42), and no value gives None.
  out += value ? fmt::format("Some({})", *value) : std::string("None");
}

void append_option_debug(std::string& out, const std::optional<std::string>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append_debug_quoted(out, *value);
  out += ")";
}

}  // namespace

void write_status_snapshot(const protocol::StatusSnapshot& snapshot, std::string& out) {
  out += '{';
  protocol::append_snapshot_fields(out, snapshot);
  out += '}';
}

std::string status_snapshot_json(const protocol::StatusSnapshot& snapshot) {
  std::string out;
  write_status_snapshot(snapshot, out);
  return out;
}

std::string tunnel_stats_json(const protocol::event::Stats& stats) {
  std::string out = "{";
  protocol::append_stats_fields(out, stats);
  out += "}";
  return out;
}

std::string response_debug_text(const protocol::Response& response) {
  std::string out;
  // Any alternative other than these four leaves the text empty.
  if (std::holds_alternative<protocol::response::Ok>(response)) {
    out = "Ok";
  } else if (const auto* hello = std::get_if<protocol::response::Hello>(&response)) {
    out = "Hello { version: ";
    append_debug_quoted(out, hello->version);
    out += " }";
  } else if (const auto* status = std::get_if<protocol::response::Status>(&response)) {
    const auto& snap = status->snapshot;
    // The doubled braces are fmt's escape for a literal brace.
    out = fmt::format("Status(StatusSnapshot {{ state: {}, active: ", state_debug_name(snap.state));
    append_option_debug(out, snap.active);
    out += ", since_unix: ";
    append_option_debug(out, snap.since_unix);
    out += ", last_handshake_unix: ";
    append_option_debug(out, snap.last_handshake_unix);
    out += " })";
  } else if (const auto* error = std::get_if<protocol::response::Error>(&response)) {
    out = "Error { message: ";
    append_debug_quoted(out, error->message);
    out += " }";
  }
  return out;
}

std::optional<std::string> service_down_text(const platform::PipeConnectError& error) {
  using Kind = platform::PipeConnectError::Kind;
  // Busy means a service is there, so there is no down text. Refused carries its own message.
  // Absent and failed pipes get the standard not-running text.
  switch (error.kind) {
    case Kind::Busy: return std::nullopt;
    case Kind::Refused: return error.message;
    case Kind::Absent:
    case Kind::Failed: break;
  }
  return std::string(kServiceNotRunningText);
}

}  // namespace tessaline::desktop
