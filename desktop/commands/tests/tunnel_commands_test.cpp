/*
 * Tests the tunnel commands through the Harness and its fake tunnel client: how the flavour word
 * and the panel URL's host are read, the exact request line an install produces, and how replies
 * and client failures become command results. Each Harness test makes its own TempHome and
 * registers the tunnel commands before calling them. The fake records every request it gets and
 * answers with whatever was scripted last.
 */
#include <gtest/gtest.h>

#include "../../../platform/tests/temp_user_home.hpp"
#include "harness.hpp"
#include "tessaline/common/pipe_codec.hpp"
#include "tunnel_request.hpp"

namespace tessaline::desktop::commands {
namespace {

using protocol::Flavor;
using testing::Harness;
using testing::error_of;
using testing::value_of;

// Only "awg" and "amneziawg" select Amnezia, matched without regard to ASCII case. Nothing is
// trimmed, so a blank or newline makes the word Standard, as does any other word, including "".
TEST(TunnelCommandsTest, FlavourWord) {
  const std::pair<std::string_view, Flavor> cases[] = {
      {"awg", Flavor::Amnezia},      {"AWG", Flavor::Amnezia},        {"aWg", Flavor::Amnezia},
      {"amneziawg", Flavor::Amnezia}, {"AmneziaWG", Flavor::Amnezia},  {"AMNEZIAWG", Flavor::Amnezia},
      {"wg", Flavor::Standard},       {"wireguard", Flavor::Standard}, {"amnezia", Flavor::Standard},
      {"", Flavor::Standard},         {" awg", Flavor::Standard},      {"awg ", Flavor::Standard},
      {"amnezi\xc4\xb0" "awg", Flavor::Standard},  // capital dotted I does not lower-case to a plain i
      {"awg\n", Flavor::Standard},
  };
  for (const auto& [word, flavor] : cases) EXPECT_EQ(flavor_from_argument(word), flavor) << word;
}

TEST(TunnelCommandsTest, EndpointHost) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"https://panel.example.test", "panel.example.test"},
      {"http://127.0.0.1:47800", "127.0.0.1"},
      {"https://10.1.2.3:8443/api/v1?x=1", "10.1.2.3"},
      {"https://Panel.Example.TEST/", "Panel.Example.TEST"},
      {"https://[2001:db8::1]:443/path", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"https://[]:443", std::nullopt},
      {"", std::nullopt},
      {":443", std::nullopt},
      {"https://:443/x", std::nullopt},
      {"10.0.0.1", "10.0.0.1"},
      {"10.0.0.1:51820", "10.0.0.1"},
      {"https://[2001:db8::1", "[2001:db8::1"},
      {"host?query", "host"},
      {"host/path:1", "host"},
      {"a://b://c", "b"},
  };
  for (const auto& [text, host] : cases) EXPECT_EQ(endpoint_host(text), host) << text;
}

// The exact line that reaches the tunnel service for each call.
TEST(TunnelCommandsTest, ConnectLine) {
  struct Case {
    const char* base_url;
    const char* args;
    const char* line;
  };
  const Case cases[] = {
      {"https://panel.example.test", R"({"wgQuick":"[Interface]\nPrivateKey = x\n","flavor":"AWG","name":"Frankfurt"})",
       R"({"kind":"request","request_id":1,"request":{"op":"connect","tunnel":{"type":"wire_guard","flavor":"amnezia","name":"Frankfurt","conf":"[Interface]\nPrivateKey = x\n","panel_host":"panel.example.test"}}})"},
      {"http://127.0.0.1:47800", R"({"wgQuick":"","flavor":"wg"})",
       R"({"kind":"request","request_id":1,"request":{"op":"connect","tunnel":{"type":"wire_guard","flavor":"standard","name":"Tessaline","conf":"","panel_host":"127.0.0.1"}}})"},
      {"https://[]", R"({"wgQuick":"c","flavor":"wireguard","name":null})",
       R"({"kind":"request","request_id":1,"request":{"op":"connect","tunnel":{"type":"wire_guard","flavor":"standard","name":"Tessaline","conf":"c","panel_host":null}}})"},
      {"https://p.test", R"({"wgQuick":"c","flavor":"amneziawg","name":""})",
       R"({"kind":"request","request_id":1,"request":{"op":"connect","tunnel":{"type":"wire_guard","flavor":"amnezia","name":"","conf":"c","panel_host":"p.test"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // A fresh home and Harness for each case make every install the first request, with request_id
    // 1.
    tessaline::testing::TempHome home;
    Harness h(c.base_url);
    h.register_tunnel();
    EXPECT_EQ(value_of(h.call("tunnel_install_config", c.args)), "null");
    const auto requests = h.tunnel->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(protocol::format_client_message({1, requests[0]}), c.line);
  }
}

TEST(TunnelCommandsTest, AnySuccessfulReplyAcceptsConnectAndDisconnect) {
  tessaline::testing::TempHome home;
  Harness h;
  h.register_tunnel();
  for (const char* command : {"tunnel_install_config", "tunnel_disconnect"}) {
    for (protocol::Response reply : {protocol::Response(protocol::response::Ok{}),
                                     protocol::Response(protocol::response::Hello{"0.2.45"}),
                                     protocol::Response(protocol::response::Status{})}) {
      h.tunnel->script(reply);
      // The same arguments are passed to tunnel_disconnect as well; null is expected there too.
      EXPECT_EQ(value_of(h.call(command, R"({"wgQuick":"c","flavor":"wg"})")), "null") << command;
    }
  }
  // The final request in the loop was a Disconnect, so disconnect really reached the fake.
  EXPECT_TRUE(std::holds_alternative<protocol::request::Disconnect>(h.tunnel->requests().back()));
}

// An empty Status reads as disconnected with null fields. A Status with a snapshot copies its
// fields. Any other reply type is an internal error that names it, and client failures pass
// through unchanged.
TEST(TunnelCommandsTest, StatusReplies) {
  tessaline::testing::TempHome home;
  Harness h;
  h.register_tunnel();
  struct Case {
    testing::FakeTunnel::Reply reply;
    const char* value;  // null: a command error
    const char* error;
  };
  protocol::StatusSnapshot connected{protocol::TunnelState::Connected, "frankfurt", 1700000000, 1700000042};
  const Case cases[] = {
      {protocol::response::Status{}, R"({"state":"disconnected","active":null,"since_unix":null,"last_handshake_unix":null})",
       nullptr},
      {protocol::response::Status{connected},
       R"({"state":"connected","active":"frankfurt","since_unix":1700000000,"last_handshake_unix":1700000042})", nullptr},
      {protocol::response::Ok{}, nullptr, R"({"code":"internal","data":{"message":"unexpected tunneld response: Ok"}})"},
      {protocol::response::Hello{"0.2.45"}, nullptr,
       R"({"code":"internal","data":{"message":"unexpected tunneld response: Hello { version: \"0.2.45\" }"}})"},
      {std::unexpected(CommandError::internal("tunneld response timed out")), nullptr,
       R"({"code":"internal","data":{"message":"tunneld response timed out"}})"},
      {std::unexpected(CommandError::internal("tunneld: busy")), nullptr,
       R"({"code":"internal","data":{"message":"tunneld: busy"}})"},
  };
  for (const auto& c : cases) {
    h.tunnel->script(c.reply);
    const auto reply = h.call("tunnel_status");
    if (c.value) {
      EXPECT_EQ(value_of(reply), c.value);
    } else {
      EXPECT_EQ(error_of(reply), c.error);
    }
  }
  // Every request sent during this test was a Status.
  for (const auto& request : h.tunnel->requests()) {
    EXPECT_TRUE(std::holds_alternative<protocol::request::Status>(request));
  }
}

// The client's own error messages reach the caller unchanged, both for disconnect and for install.
TEST(TunnelCommandsTest, ClientFailuresPassThroughUnchanged) {
  tessaline::testing::TempHome home;
  Harness h;
  h.register_tunnel();
  h.tunnel->script(std::unexpected(CommandError::internal("tunneld response dropped")));
  EXPECT_EQ(error_of(h.call("tunnel_disconnect")), R"({"code":"internal","data":{"message":"tunneld response dropped"}})");
  h.tunnel->script(std::unexpected(CommandError::internal("tunneld client task is gone")));
  EXPECT_EQ(error_of(h.call("tunnel_install_config", R"({"wgQuick":"c","flavor":"wg"})")),
            R"({"code":"internal","data":{"message":"tunneld client task is gone"}})");
}

}  // namespace
}  // namespace tessaline::desktop::commands
