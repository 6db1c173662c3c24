/*
 * Checks how raw lines from the tunnel service are read and how a byte stream is cut into lines.
 * `outcome` turns each result of `read_server_line` into a short text, so one table of raw lines
 * and expected texts is checked in a single loop. The splitter test feeds chunks and checks that
 * whole lines come out with their newline. Text after the last newline stays buffered until
 * `take_rest` hands it over.
 */
#include <gtest/gtest.h>

#include "tessaline/desktop/tunneld_client/server_line.hpp"

namespace tessaline::desktop {
namespace {

// What the reader makes of one line, as a short text: "skip", "reply N <op>", "<event> <payload>".
std::string outcome(std::string_view line) {
  auto action = read_server_line(line);
  if (std::holds_alternative<LineSkipped>(action)) return "skip";
  if (auto* reply = std::get_if<LineReply>(&action)) {
    // Names are picked by the response variant's index, so their order must follow the order of
    // the response alternatives.
    static const char* const kOps[] = {"ok", "hello", "status", "error"};
    return "reply " + std::to_string(reply->request_id) + " " + kOps[reply->response.index()];
  }
  // Neither skipped nor a reply, so the action is taken as an event; `std::get` throws
  // `std::bad_variant_access` if it holds anything else.
  auto& event = std::get<LineEvent>(action);
  return std::string(event.name) + " " + event.payload_json;
}

TEST(ServerLine, TableOfLines) {
  struct Case {
    std::string line;
    std::string expected;
  };
  // A `state_changed` event that omits the optional keys gives this payload: each missing key
  // reads as null, and keys come out in this fixed order whatever their input order.
  const std::string kNullSnapshot = R"({"state":"connected","active":null,"since_unix":null,"last_handshake_unix":null})";
  // The bounds are traced at their edges: `request_id` 18446744073709551615 (2^64-1) is read, one
  // more is skipped, and `rtt_ms` 4294967296 (2^32) is skipped. A duplicate key, a second object
  // after the first, or an unknown op or state also gives "skip".
  const Case cases[] = {
      {"{\"kind\":\"response\",\"request_id\":1,\"response\":{\"op\":\"ok\"}}\n", "reply 1 ok"},
      {"{\"kind\":\"response\",\"request_id\":2,\"response\":{\"op\":\"ok\"}}\r\n", "reply 2 ok"},
      {"{\"kind\":\"response\",\"request_id\":3,\"response\":{\"op\":\"ok\"}}\r\n\r\n", "reply 3 ok"},
      {"\n", "skip"},
      {"\r\n", "skip"},
      {"\r\r\n", "skip"},
      {"   \n", "skip"},
      // tag keys anywhere, extra keys at every level
      {R"({"response":{"version":"0.2.45","op":"hello","x":[1,{"y":2}]},"request_id":4,"kind":"response","z":null})",
       "reply 4 hello"},
      {R"({"kind":"response","request_id":5,"response":{"op":"bye"}})", "skip"},
      {R"({"kind":"Response","request_id":5,"response":{"op":"ok"}})", "skip"},
      {R"({"kind":"response","request_id":6,"response":{"op":"ok"},"request_id":6})", "skip"},
      {R"({"kind":"response","request_id":18446744073709551616,"response":{"op":"ok"}})", "skip"},
      {R"({"kind":"response","request_id":18446744073709551615,"response":{"op":"ok"}})",
       "reply 18446744073709551615 ok"},
      {R"({"kind":"response","request_id":-1,"response":{"op":"ok"}})", "skip"},
      {R"({"kind":"response","request_id":7,"response":{"op":"hello"}})", "skip"},
      {R"({"kind":"response","request_id":8,"response":{"op":"error"}})", "skip"},
      {R"({"kind":"response","response":{"op":"ok"}})", "skip"},
      {R"({"kind":"response","request_id":9,"response":{"op":"status","state":"connected"}})", "reply 9 status"},
      {R"({"kind":"response","request_id":9,"response":{"op":"status","state":"up"}})", "skip"},
      {R"({"kind":"response","request_id":1,"response":{"op":"ok"}}{"kind":"event"})", "skip"},
      // events: missing optional keys read as null, extra keys left out of the payload
      {R"({"kind":"event","event":{"event":"state_changed","state":"connected"}})", "tunnel:state " + kNullSnapshot},
      {R"({"kind":"event","event":{"event":"state_changed","state":"connected","active":null,"since_unix":null,"last_handshake_unix":null,"extra":1}})",
       "tunnel:state " + kNullSnapshot},
      {R"({"event":{"last_handshake_unix":-3,"since_unix":12,"active":"de","state":"reconnecting","event":"state_changed"},"kind":"event"})",
       R"(tunnel:state {"state":"reconnecting","active":"de","since_unix":12,"last_handshake_unix":-3})"},
      {R"({"kind":"event","event":{"event":"stats","rx_bytes":10,"tx_bytes":20}})",
       R"(tunnel:stats {"rx_bytes":10,"tx_bytes":20,"rtt_ms":null})"},
      {R"({"kind":"event","event":{"event":"stats","rx_bytes":10,"tx_bytes":20,"rtt_ms":33}})",
       R"(tunnel:stats {"rx_bytes":10,"tx_bytes":20,"rtt_ms":33})"},
      {R"({"kind":"event","event":{"event":"stats","rx_bytes":10,"tx_bytes":20,"rtt_ms":4294967296}})", "skip"},
      {R"({"kind":"event","event":{"event":"stats","rx_bytes":10}})", "skip"},
      {R"({"kind":"event","event":{"event":"stats","rx_bytes":1.5,"tx_bytes":2}})", "skip"},
  };
  // Streaming the raw line makes a failing case show its input.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.line), c.expected) << c.line;
}

TEST(LineSplitter, JoinsReadsAndKeepsTheRest) {
  LineSplitter splitter;
  splitter.append("ab");
  // No newline has arrived yet, so no line is returned.
  EXPECT_FALSE(splitter.next_line());
  splitter.append("c\nd\n\ne");
  EXPECT_EQ(splitter.next_line(), "abc\n");
  EXPECT_EQ(splitter.next_line(), "d\n");
  // An empty line comes out as "\n" rather than being dropped; the reader then skips it.
  EXPECT_EQ(splitter.next_line(), "\n");
  EXPECT_FALSE(splitter.next_line());
  splitter.append(std::string(20000, 'x'));
  // 20000 bytes without a newline stay buffered and are not returned as a line.
  EXPECT_FALSE(splitter.next_line());
  // The rest is everything after the last newline, the earlier "e" included.
  EXPECT_EQ(splitter.take_rest(), "e" + std::string(20000, 'x'));
  // A second `take_rest` finds nothing left and returns no value.
  EXPECT_FALSE(splitter.take_rest());
}

}  // namespace
}  // namespace tessaline::desktop
