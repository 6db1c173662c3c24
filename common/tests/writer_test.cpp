/*
 * Pins the exact JSON line written for each server and client message, and checks that the
 * matching reader gives back an equal message. Server cases fix key order, null for absent values,
 * 64-bit limits, negative times and string escapes. Client cases cover each request kind and two
 * tunnel flavors. The last test ties the snapshot keys of a status response to those of a
 * state_changed event.
 */
#include <gtest/gtest.h>

#include "tessaline/common/pipe_codec.hpp"

namespace tessaline::protocol {
namespace {

// Every snapshot field is set, so each key is written with a value rather than null.
StatusSnapshot connected_snapshot() {
  return StatusSnapshot{TunnelState::Connected, "tokyo", 1700000000, 1700000005};
}

struct ServerLine {
  ServerMessage message;
  std::string line;
};

class ServerWriter : public testing::TestWithParam<ServerLine> {};

// The lines are compared as whole strings, so key order, spacing and number form all matter.
TEST_P(ServerWriter, WritesTheExactLine) { EXPECT_EQ(format_server_message(GetParam().message), GetParam().line); }

TEST_P(ServerWriter, DesktopReaderReadsItBack) {
  auto read = parse_server_message(GetParam().line);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, GetParam().message);
}

// A default StatusSnapshot writes state "disconnected" and keeps all three optional keys as null
// rather than dropping them; 18446744073709551615 is the largest u64 and must appear in full
// digits.
INSTANTIATE_TEST_SUITE_P(
    Lines, ServerWriter,
    testing::Values(
        ServerLine{server::Response{4, response::Ok{}}, R"({"kind":"response","request_id":4,"response":{"op":"ok"}})"},
        ServerLine{server::Response{1, response::Hello{"0.2.45"}},
                   R"({"kind":"response","request_id":1,"response":{"op":"hello","version":"0.2.45"}})"},
        ServerLine{server::Response{18446744073709551615ull, response::Status{StatusSnapshot{}}},
                   R"({"kind":"response","request_id":18446744073709551615,"response":{"op":"status",)"
                   R"("state":"disconnected","active":null,"since_unix":null,"last_handshake_unix":null}})"},
        ServerLine{server::Response{2, response::Status{connected_snapshot()}},
                   R"({"kind":"response","request_id":2,"response":{"op":"status","state":"connected",)"
                   R"("active":"tokyo","since_unix":1700000000,"last_handshake_unix":1700000005}})"},
        ServerLine{server::Event{event::StateChanged{connected_snapshot()}},
                   R"({"kind":"event","event":{"event":"state_changed","state":"connected","active":"tokyo",)"
                   R"("since_unix":1700000000,"last_handshake_unix":1700000005}})"},
        ServerLine{server::Event{event::StateChanged{StatusSnapshot{TunnelState::Failed, "x", -5, std::nullopt}}},
                   R"({"kind":"event","event":{"event":"state_changed","state":"failed","active":"x",)"
                   R"("since_unix":-5,"last_handshake_unix":null}})"},
        ServerLine{server::Event{event::Stats{123, 18446744073709551615ull, std::nullopt}},
                   R"({"kind":"event","event":{"event":"stats","rx_bytes":123,"tx_bytes":18446744073709551615,)"
                   R"("rtt_ms":null}})"},
        // escapes: short forms, \u00xx for other controls, slash, DEL and non-ASCII raw
        ServerLine{server::Response{3, response::Error{"a\"b\\c/\b\t\n\f\r\x01\x1f\x7f\xC3\xA9"}},
                   "{\"kind\":\"response\",\"request_id\":3,\"response\":{\"op\":\"error\",\"message\":"
                   "\"a\\\"b\\\\c/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\"}}"}));

struct ClientLine {
  ClientMessage message;
  std::string line;
};

class ClientWriter : public testing::TestWithParam<ClientLine> {};

// Client messages are checked both ways in one test: the exact line first, then the reading back.
TEST_P(ClientWriter, WritesTheExactLineAndReadsBack) {
  EXPECT_EQ(format_client_message(GetParam().message), GetParam().line);
  auto read = parse_client_message(GetParam().line);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, GetParam().message);
}

// Both tunnels write "type":"wire_guard" ahead of flavor, name, conf and panel_host; the conf's
// newlines are escaped as \n, and an absent panel_host is null.
INSTANTIATE_TEST_SUITE_P(
    Lines, ClientWriter,
    testing::Values(
        ClientLine{{1, request::Hello{}}, R"({"kind":"request","request_id":1,"request":{"op":"hello"}})"},
        ClientLine{{2, request::Disconnect{}}, R"({"kind":"request","request_id":2,"request":{"op":"disconnect"}})"},
        ClientLine{{3, request::Status{}}, R"({"kind":"request","request_id":3,"request":{"op":"status"}})"},
        ClientLine{{4, request::Shutdown{}}, R"({"kind":"request","request_id":4,"request":{"op":"shutdown"}})"},
        ClientLine{{5, request::SetKillSwitch{true}},
                   R"({"kind":"request","request_id":5,"request":{"op":"set_kill_switch","enabled":true}})"},
        ClientLine{{6, request::Connect{TunnelConfig{Flavor::Amnezia, "Tokyo #2", "[Peer]\nEndpoint = 1.2.3.4:5\n",
                                                     std::nullopt}}},
                   R"({"kind":"request","request_id":6,"request":{"op":"connect","tunnel":{"type":"wire_guard",)"
                   R"("flavor":"amnezia","name":"Tokyo #2","conf":"[Peer]\nEndpoint = 1.2.3.4:5\n","panel_host":null}}})"},
        ClientLine{{7, request::Connect{TunnelConfig{Flavor::Standard, "a", "", "panel.example"}}},
                   R"({"kind":"request","request_id":7,"request":{"op":"connect","tunnel":{"type":"wire_guard",)"
                   R"("flavor":"standard","name":"a","conf":"","panel_host":"panel.example"}}})"}));

TEST(SnapshotKeys, StatusResponseAndStateEventCarryTheSameKeysInTheSameOrder) {
  auto snapshot = StatusSnapshot{TunnelState::Connecting, "a", 10, std::nullopt};
  auto response = format_server_message(server::Response{1, response::Status{snapshot}});
  auto event = format_server_message(server::Event{event::StateChanged{snapshot}});
  // Cuts each line from its first "state" key to the end; both lines end in "}}", so equal tails
  // mean the same snapshot keys, values and order. If a line lacks the key, substr throws and the
  // test fails.
  auto tail = [](const std::string& line) { return line.substr(line.find("\"state\"")); };
  EXPECT_EQ(tail(response), tail(event));
}

}  // namespace
}  // namespace tessaline::protocol
