#pragma once
// Reading the service's lines: framing of the byte stream and what one line asks of the client.
// Pure, so the reader's rules can be checked line by line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tessaline/common/pipe_protocol.hpp"

namespace tessaline::desktop {

struct LineSkipped {};  // empty, unparsable, or of no interest
struct LineReply {
  std::uint64_t request_id = 0;
  protocol::Response response;
};
struct LineEvent {  // to relay to the page
  std::string_view name;
  std::string payload_json;
};
using LineAction = std::variant<LineSkipped, LineReply, LineEvent>;

// One line with or without its line end.
LineAction read_server_line(std::string_view line);

// Splits a byte stream into lines. A line may be longer than any one read.
class LineSplitter {
 public:
  void append(std::string_view bytes) { pending_.append(bytes); }
  // The next complete line with its line feed, if one has arrived.
  std::optional<std::string> next_line();
  // At end of stream: the unterminated rest, if any.
  std::optional<std::string> take_rest();

 private:
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes already known to hold no line feed
};

}  // namespace tessaline::desktop
