#pragma once
// The texts the tunnel-service client hands on: event payloads for the page, the diagnostic
// form of a reply, and the errors its callers see.

#include <optional>
#include <string>
#include <string_view>

#include "tessaline/common/pipe_protocol.hpp"
#include "tessaline/platform/pipe_error.hpp"

namespace tessaline::desktop {

inline constexpr std::string_view kStateEvent = "tunnel:state";
inline constexpr std::string_view kStatsEvent = "tunnel:stats";

inline constexpr std::string_view kClientGoneText = "tunneld client task is gone";
inline constexpr std::string_view kTimedOutText = "tunneld response timed out";
inline constexpr std::string_view kDroppedText = "tunneld response dropped";
inline constexpr std::string_view kServiceErrorPrefix = "tunneld: ";
inline constexpr std::string_view kServiceNotRunningText = "The tunnel service is not running.";
inline constexpr std::string_view kServiceSilentText = "The tunnel service does not answer.";

// What a request is told when the pipe could not be opened: the refusal's own text, or that no
// service runs; nothing for a busy pipe (a service is there).
std::optional<std::string> service_down_text(const platform::PipeConnectError& error);

// {"state":..,"active":..,"since_unix":..,"last_handshake_unix":..}, compact, nulls written.
void write_status_snapshot(const protocol::StatusSnapshot& snapshot, std::string& out);
std::string status_snapshot_json(const protocol::StatusSnapshot& snapshot);

// {"rx_bytes":..,"tx_bytes":..,"rtt_ms":..}, compact, null when there is no round-trip time.
std::string tunnel_stats_json(const protocol::event::Stats& stats);

// Ok, Hello { version: "0.2.45" }, Status(StatusSnapshot { state: Connected, ... }), Error { message: ".." }
std::string response_debug_text(const protocol::Response& response);

}  // namespace tessaline::desktop
