/*
 * Table tests of parse_server_message. Each Accepted line must read as a message equal to its
 * expected value, and each Rejected line must fail with exactly its error text. The cases cover
 * key order, ignored unknown keys, absent optional snapshot keys, integer limits and duplicate
 * keys.
 */
#include <gtest/gtest.h>

#include "tessaline/common/pipe_codec.hpp"

namespace tessaline::protocol {
namespace {

// One accepted line and the message it must equal through operator==.
struct Accepted {
  std::string line;
  ServerMessage expected;
};

class ServerReaderAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(ServerReaderAccepts, ReadsTheMessage) {
  auto result = parse_server_message(GetParam().line);
  // On failure the reader's own error text is printed.
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, GetParam().expected);
}

// 4294967295 is the largest u32, the highest rtt_ms accepted; in the snapshot case each absent key
// other than state reads as nullopt.
INSTANTIATE_TEST_SUITE_P(
    Lines, ServerReaderAccepts,
    testing::Values(
        // keys in any order, tags included; unknown keys ignored
        Accepted{R"({"response":{"version":"9","op":"hello","x":1},"request_id":2,"kind":"response"})",
                 server::Response{2, response::Hello{"9"}}},
        // snapshot keys other than state may be missing
        Accepted{R"({"kind":"event","event":{"state":"reconnecting","event":"state_changed"}})",
                 server::Event{event::StateChanged{StatusSnapshot{TunnelState::Reconnecting, std::nullopt, std::nullopt, std::nullopt}}}},
        Accepted{R"({"kind":"event","event":{"event":"stats","rx_bytes":1,"tx_bytes":2}})",
                 server::Event{event::Stats{1, 2, std::nullopt}}},
        Accepted{R"({"kind":"event","event":{"event":"stats","rx_bytes":1,"tx_bytes":2,"rtt_ms":4294967295}})",
                 server::Event{event::Stats{1, 2, 4294967295u}}},
        Accepted{R"({"kind":"response","request_id":5,"response":{"op":"error","message":"no"}})",
                 server::Response{5, response::Error{"no"}}}));

struct Rejected {
  std::string line;
  std::string error;
};

class ServerReaderRejects : public testing::TestWithParam<Rejected> {};

TEST_P(ServerReaderRejects, ReportsTheFault) {
  auto result = parse_server_message(GetParam().line);
  // The line is printed when it was read instead of rejected.
  ASSERT_FALSE(result.has_value()) << GetParam().line;
  EXPECT_EQ(result.error(), GetParam().error);
}

// 4294967296 and 9223372036854775808 are each one past the largest u32 and i64. A repeated key
// fails even when both values are the same, and an unknown kind names the two it accepts.
INSTANTIATE_TEST_SUITE_P(
    Lines, ServerReaderRejects,
    testing::Values(
        Rejected{R"({"kind":"response","response":{"op":"ok"}})", "missing field `request_id`"},
        Rejected{R"({"kind":"event"})", "missing field `event`"},
        Rejected{R"({"kind":"event","event":{"event":"state_changed"}})", "missing field `state`"},
        Rejected{R"({"kind":"response","request_id":1,"response":{"op":"hello"}})", "missing field `version`"},
        Rejected{R"({"kind":"response","request_id":1,"response":{"op":"error"}})", "missing field `message`"},
        Rejected{R"({"kind":"event","event":{"event":"stats","rx_bytes":1}})", "missing field `tx_bytes`"},
        Rejected{R"({"kind":"event","event":{"event":"state_changed","state":"up"}})",
                 "unknown variant, expected one of `disconnected`, `connecting`, `connected`, `reconnecting`, "
                 "`disconnecting`, `failed`"},
        Rejected{R"({"kind":"event","event":{"event":"stats","rx_bytes":1,"tx_bytes":2,"rtt_ms":4294967296}})",
                 "invalid value: integer too large, expected u32"},
        Rejected{R"({"kind":"event","event":{"event":"state_changed","state":"failed","since_unix":9223372036854775808}})",
                 "invalid value: integer too large, expected i64"},
        Rejected{R"({"kind":"response","request_id":1,"response":{"op":"ok","op":"ok"}})", "duplicate field `op`"},
        Rejected{R"({"kind":"event","event":{"event":"stats","event":"stats","rx_bytes":1,"tx_bytes":2}})",
                 "duplicate field `event`"},
        Rejected{R"({"kind":"notice"})", "unknown variant, expected `response` or `event`"}));

}  // namespace
}  // namespace tessaline::protocol
