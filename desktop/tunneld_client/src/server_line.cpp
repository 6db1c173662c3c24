/*
 * Turns one line from the service into an action: a reply with its request id, an event with its
 * name and JSON body, or nothing to do. LineSplitter cuts a growing byte buffer into such lines.
 */
#include "tessaline/desktop/tunneld_client/server_line.hpp"

#include "tessaline/common/line.hpp"
#include "tessaline/common/pipe_codec.hpp"
#include "tessaline/desktop/tunneld_client/texts.hpp"

namespace tessaline::desktop {

LineAction read_server_line(std::string_view line) {
  line = trim_line_end(line);
  if (line.empty()) return LineSkipped{};
  auto message = protocol::parse_server_message(line);
  if (!message) return LineSkipped{};  // the caller's own time limit covers a lost reply
  if (auto* reply = std::get_if<protocol::server::Response>(&*message)) {
    return LineReply{reply->request_id, std::move(reply->response)};
  }
  const auto& event = std::get<protocol::server::Event>(*message).event;
  if (const auto* changed = std::get_if<protocol::event::StateChanged>(&event)) {
    return LineEvent{kStateEvent, status_snapshot_json(changed->snapshot)};
  }
  return LineEvent{kStatsEvent, tunnel_stats_json(std::get<protocol::event::Stats>(event))};
}

std::optional<std::string> LineSplitter::next_line() {
  // scanned_ remembers how far the buffer was already searched, so a later call searches only the
  // new bytes; e.g. after 100 bytes with no feed, the next search starts at 100.
  auto end = pending_.find('\n', scanned_);
  if (end == std::string::npos) {
    scanned_ = pending_.size();
    return std::nullopt;
  }
  // The line keeps its feed; read_server_line trims it off.
  std::string line = pending_.substr(0, end + 1);
  pending_.erase(0, end + 1);
  scanned_ = 0;
  return line;
}

std::optional<std::string> LineSplitter::take_rest() {
  // Hands over the bytes that have no line feed yet and empties the buffer; returns nothing when
  // the buffer is empty.
  if (pending_.empty()) return std::nullopt;
  std::string rest = std::move(pending_);
  pending_.clear();
  scanned_ = 0;
  return rest;
}

}  // namespace tessaline::desktop
