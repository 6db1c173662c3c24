#pragma once
// Reading and writing the lines of the pipe protocol (one compact JSON object per line).
// Both programs use these: the tunnel service reads ClientMessage and writes ServerMessage,
// the desktop program the other way round. Lines are passed without their line end.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tessaline/common/pipe_protocol.hpp"

namespace tessaline::protocol {

// Strict readers: the error is the text of the first fault found.
std::expected<ClientMessage, std::string> parse_client_message(std::string_view line);
std::expected<ServerMessage, std::string> parse_server_message(std::string_view line);

// Writers: every key in its fixed order, null for absent values, no line feed.
std::string format_client_message(const ClientMessage& message);
std::string format_server_message(const ServerMessage& message);

// A snapshot's or a traffic sample's keys in their fixed order, without braces or a
// leading comma, for writers that carry them inside another object.
void append_snapshot_fields(std::string& out, const StatusSnapshot& snapshot);
void append_stats_fields(std::string& out, const event::Stats& stats);

// The keys of a snapshot or a traffic sample in their fixed order, without braces,
// for writers that carry them inside another object.
void append_snapshot_fields(std::string& out, const StatusSnapshot& snapshot);
void append_stats_fields(std::string& out, const event::Stats& stats);

// Wire names ("standard", "connecting", ...).
std::string_view flavor_name(Flavor flavor);
std::string_view state_name(TunnelState state);
std::optional<Flavor> flavor_from_name(std::string_view name);
std::optional<TunnelState> state_from_name(std::string_view name);

// A flavour as the service's log fields show it: Standard or Amnezia.
std::string_view flavor_log_name(Flavor flavor);

}  // namespace tessaline::protocol
