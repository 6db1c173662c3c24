#pragma once
// The fixture of the real-tunnel tests: a namespace network with one WireGuard peer, and the
// real tunnel service started in its client namespace on demand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "live_harness.hpp"
#include "live_keys.hpp"
#include "live_messages.hpp"

namespace tessaline::live_tests {

using namespace std::chrono_literals;

inline const fs::path kTunneld = TESSALINE_TUNNELD;
// Bounds what the test does not measure: generous for a loaded machine, where a connect with the
// kill switch on makes several firewall calls of seconds each.
inline constexpr auto kPatience = 90s;

inline protocol::request::Connect connect_request(const std::string& name, protocol::Flavor flavor, const std::string& conf,
                                                  std::optional<std::string> panel_host = std::nullopt) {
  return {protocol::TunnelConfig{flavor, name, conf, std::move(panel_host)}};
}

class LiveTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSALINE_SKIP_WITHOUT_LIVE_TUNNELS();
    net = std::make_unique<LiveNetwork>("t");
    ASSERT_TRUE(net->ok()) << net->error;
    peer = net->start_peer(1, kPeerPort, std::string(kPeerTunnelAddress) + "/24", server_setconf());
    ASSERT_FALSE(peer.empty()) << net->error;
  }
  void TearDown() override {
    tunneld.reset();
    net.reset();
  }

  std::optional<LineClient> start_service(const std::string& extra_env = "") {
    tunneld = std::make_unique<LiveTunneld>(*net, kTunneld, extra_env);
    auto client = LineClient::connect(tunneld->pipe, kPatience);
    if (client) client->send(1, protocol::request::Hello{});
    return client;
  }

  // What a test leaves in the client namespace once the tunnel is down.
  void expect_namespace_clean() {
    using ::testing::HasSubstr;
    using ::testing::Not;
    EXPECT_FALSE(net->client_has_link(net->client_tunnel_if()));
    EXPECT_TRUE(wait_for([&] { return net->client_routes().find(net->peer_addr() + " via") == std::string::npos; }, kPatience))
        << net->client_routes();
    EXPECT_THAT(net->client_routes(), Not(HasSubstr("0.0.0.0/1")));
    EXPECT_THAT(net->client_routes(), Not(HasSubstr("128.0.0.0/1")));
    EXPECT_THAT(net->client_routes("-6"), Not(HasSubstr("::/1")));
    EXPECT_FALSE(fs::exists(net->resolver_file()));
    EXPECT_THAT(run("ip", {"netns", "exec", net->client_ns(), "nft", "list", "tables"}).out,
                Not(HasSubstr("tessaline")));
  }

  std::unique_ptr<LiveNetwork> net;
  std::unique_ptr<LiveTunneld> tunneld;
  std::string peer;
};

}  // namespace tessaline::live_tests
