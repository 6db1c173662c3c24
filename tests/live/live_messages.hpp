/*
 * Tests wait on the service through read_until, which keeps every parsed message it reads, then
 * inspect the result with the other helpers. Those helpers pull a StateChanged snapshot or a Stats
 * event out of one message, or check the final message's state.
 */
#pragma once
// Reading the tunnel service's events in the real-tunnel tests.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "../support/service_under_test.hpp"

namespace tessaline::live_tests {

// Keeps the raw line beside its parsed form so a failed assertion can print what actually arrived.
struct Received {
  std::string line;
  protocol::ServerMessage message;
};

// Reads until the predicate holds for a message or the time is up; returns everything read.
template <class Pred>
std::vector<Received> read_until(e2e::LineClient& client, Pred done, std::chrono::milliseconds limit) {
  std::vector<Received> got;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Each read gets only the time still left, so the loop as a whole stays within the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const auto line = client.read_line(left);
    if (!line) break;
    auto message = protocol::parse_server_message(*line);
    // Lines that fail to parse are dropped and never returned.
    if (!message) continue;
    got.push_back({*line, *message});
    // When the predicate matches, that message is last in the result, which ends_in_state relies
    // on.
    if (done(got.back().message)) break;
  }
  return got;
}

inline const protocol::StatusSnapshot* snapshot_of(const protocol::ServerMessage& m) {
  const auto* event = std::get_if<protocol::server::Event>(&m);
  if (!event) return nullptr;
  const auto* changed = std::get_if<protocol::event::StateChanged>(&event->event);
  // Points into m, so it is valid only while m lives.
  return changed ? &changed->snapshot : nullptr;
}

inline bool is_state(const protocol::ServerMessage& m, protocol::TunnelState state) {
  const auto* s = snapshot_of(m);
  return s && s->state == state;
}

inline std::optional<protocol::event::Stats> stats_of(const protocol::ServerMessage& m) {
  const auto* event = std::get_if<protocol::server::Event>(&m);
  if (!event) return std::nullopt;
  if (const auto* stats = std::get_if<protocol::event::Stats>(&event->event)) return *stats;
  return std::nullopt;
}

inline bool ends_in_state(const std::vector<Received>& got, protocol::TunnelState state) {
  return !got.empty() && is_state(got.back().message, state);
}

inline std::string last_line(const std::vector<Received>& got) { return got.empty() ? "(nothing)" : got.back().line; }

}  // namespace tessaline::live_tests
