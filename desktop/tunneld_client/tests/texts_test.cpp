/*
 * Checks the text writers for the tunnel protocol: JSON for status snapshots and for traffic
 * stats, and a debug rendering of each reply kind. Each test pairs a value with the exact string
 * it must yield. The cases cover empty optionals, which become null in JSON and None in debug
 * text, the extreme 64-bit and 32-bit integers, and escaping of quotes, backslashes, newlines and
 * control bytes.
 */
#include <gtest/gtest.h>

#include "tessaline/desktop/tunneld_client/texts.hpp"

namespace tessaline::desktop {
namespace {

using protocol::StatusSnapshot;
using protocol::TunnelState;

TEST(StatusSnapshotJson, WritesEveryKeyInOrderWithNulls) {
  struct Case {
    StatusSnapshot snapshot;
    std::string json;
  };
  const Case cases[] = {
      {{}, R"({"state":"disconnected","active":null,"since_unix":null,"last_handshake_unix":null})"},
      {{TunnelState::Connected, "de-1", 1700000000, -5},
       R"({"state":"connected","active":"de-1","since_unix":1700000000,"last_handshake_unix":-5})"},
      {{TunnelState::Reconnecting, "a\"b\\c\n\x01é", std::nullopt, 0},
       R"({"state":"reconnecting","active":"a\"b\\c\n\u0001é","since_unix":null,"last_handshake_unix":0})"},
      {{TunnelState::Failed, std::nullopt, INT64_MIN, INT64_MAX},
       R"({"state":"failed","active":null,"since_unix":-9223372036854775808,"last_handshake_unix":9223372036854775807})"},
  };
  for (const auto& c : cases) {
    // The writer appends to out instead of replacing it; the prefix proves that earlier content is
    // kept.
    std::string out = "prefix:";
    write_status_snapshot(c.snapshot, out);
    EXPECT_EQ(out, "prefix:" + c.json);
  }
}

TEST(TunnelStatsJson, WritesNullRoundTripTime) {
  EXPECT_EQ(tunnel_stats_json({1, 2, std::nullopt}), R"({"rx_bytes":1,"tx_bytes":2,"rtt_ms":null})");
  // UINT64_MAX and the largest 32-bit round-trip time must be written in full decimal, not wrapped
  // or cut.
  EXPECT_EQ(tunnel_stats_json({UINT64_MAX, 0, 4294967295u}),
            R"({"rx_bytes":18446744073709551615,"tx_bytes":0,"rtt_ms":4294967295})");
}

// Debug text wraps present optionals in Some(...), writes absent ones as None, and quotes strings
// with their escapes intact.
TEST(ResponseDebugText, NamesEachReply) {
  namespace r = protocol::response;
  struct Case {
    protocol::Response response;
    std::string text;
  };
  const Case cases[] = {
      {r::Ok{}, "Ok"},
      {r::Hello{"0.2.45"}, R"(Hello { version: "0.2.45" })"},
      {r::Status{{}},
       "Status(StatusSnapshot { state: Disconnected, active: None, since_unix: None, last_handshake_unix: None })"},
      {r::Status{{TunnelState::Connecting, "x", 5, -7}},
       R"(Status(StatusSnapshot { state: Connecting, active: Some("x"), since_unix: Some(5), last_handshake_unix: Some(-7) }))"},
      {r::Error{"bad \"name\"\\\n"}, R"(Error { message: "bad \"name\"\\\n" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(response_debug_text(c.response), c.text);
}

}  // namespace
}  // namespace tessaline::desktop
