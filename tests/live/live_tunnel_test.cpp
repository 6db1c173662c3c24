// Real tunnels through the real tunnel service: wireguard-go on both ends of a namespace network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live_fixture.hpp"

namespace tessaline::live_tests {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using protocol::TunnelState;

TEST_F(LiveTunnel, WireGuardConnectCarriesTrafficAndDisconnectLeavesNothing) {
  auto client = start_service();
  ASSERT_TRUE(client) << read_file(net->dir / "tunneld" / "stderr.txt");

  ASSERT_TRUE(client->send(2, connect_request("Live Test", protocol::Flavor::Standard, client_conf(net->server_addr()))));
  auto got = read_until(*client, [](const auto& m) { return is_state(m, TunnelState::Connected) || is_state(m, TunnelState::Failed); },
                        kPatience);
  ASSERT_TRUE(ends_in_state(got, TunnelState::Connected)) << last_line(got) << "\n" << tunneld->services_output();
  const auto connected = *snapshot_of(got.back().message);
  EXPECT_EQ(connected.active, "live-test");
  ASSERT_TRUE(connected.last_handshake_unix);
  // The handshake is the peer's: the server side saw it too.
  EXPECT_THAT(run("wg", {"show", peer, "latest-handshakes"}).out, Not(HasSubstr("\t0\n")));

  // The adapter's name servers and the all-names rule became the namespace's resolver file.
  EXPECT_TRUE(wait_for([&] { return read_file(net->resolver_file()).find("nameserver 10.70.1.1\n") != std::string::npos; },
                       kPatience))
      << read_file(net->resolver_file());

  // Traffic crosses the tunnel, and the counters of the stats events grow with it.
  EXPECT_TRUE(net->client_has_link(net->client_tunnel_if()));
  EXPECT_THAT(net->client_routes(), HasSubstr("0.0.0.0/1 dev " + net->client_tunnel_if()));
  std::optional<protocol::event::Stats> first;
  got = read_until(*client, [&](const auto& m) { return (first = stats_of(m)).has_value(); }, kPatience);
  ASSERT_TRUE(first);
  ASSERT_TRUE(wait_for([&] { return net->ping_from_client(kPeerTunnelAddress); }, kPatience));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(net->ping_from_client(kPeerTunnelAddress));
  std::optional<protocol::event::Stats> second;
  got = read_until(*client, [&](const auto& m) { return (second = stats_of(m)).has_value(); }, kPatience);
  ASSERT_TRUE(second);
  EXPECT_GT(second->rx_bytes, first->rx_bytes);
  EXPECT_GT(second->tx_bytes, first->tx_bytes);

  ASSERT_TRUE(client->send(3, protocol::request::Disconnect{}));
  got = read_until(*client, [](const auto& m) { return is_state(m, TunnelState::Disconnected); }, kPatience);
  ASSERT_TRUE(ends_in_state(got, TunnelState::Disconnected)) << last_line(got);
  EXPECT_TRUE(wait_for([&] { return !net->client_has_link(net->client_tunnel_if()); }, kPatience));
  expect_namespace_clean();

  // The dumps carried the private key; nothing that logs ever saw it.
  EXPECT_THAT(tunneld->log(), Not(HasSubstr(kClientPrivate)));
  EXPECT_THAT(tunneld->services_output(), Not(HasSubstr(kClientPrivate)));
  EXPECT_THAT(read_file(net->dir / "tunneld" / "stderr.txt"), Not(HasSubstr(kClientPrivate)));
}

// No AmneziaWG implementation is packaged here: its keys are checked and left out on both ends.
TEST_F(LiveTunnel, AmneziaConnectRunsTheSameRealTunnelThroughTheLauncher) {
  auto client = start_service();
  ASSERT_TRUE(client);
  const std::string conf = client_conf(net->peer_addr(), kAmneziaKeys);
  // The panel's host: a documentation address, routed in the client namespace only.
  ASSERT_TRUE(client->send(2, connect_request("Live AWG", protocol::Flavor::Amnezia, conf, "192.0.2.80")));
  auto got = read_until(*client, [](const auto& m) { return is_state(m, TunnelState::Connected) || is_state(m, TunnelState::Failed); },
                        kPatience);
  ASSERT_TRUE(ends_in_state(got, TunnelState::Connected)) << last_line(got) << "\n" << tunneld->services_output();
  EXPECT_TRUE(net->client_has_link(net->client_tunnel_if()));
  EXPECT_THAT(net->client_routes(), HasSubstr("128.0.0.0/1 dev " + net->client_tunnel_if()));
  // Host routes for the endpoint and the panel through the namespace's gateway.
  const std::string via = " via " + net->server_addr() + " ";
  EXPECT_THAT(net->client_routes(), HasSubstr(net->peer_addr() + via));
  EXPECT_THAT(net->client_routes(), HasSubstr("192.0.2.80" + via));
  EXPECT_TRUE(wait_for([&] { return net->ping_from_client(kPeerTunnelAddress); }, kPatience));

  ASSERT_TRUE(client->send(3, protocol::request::Disconnect{}));
  got = read_until(*client, [](const auto& m) { return is_state(m, TunnelState::Disconnected); }, kPatience);
  ASSERT_TRUE(ends_in_state(got, TunnelState::Disconnected)) << last_line(got);
  EXPECT_TRUE(wait_for([&] { return !net->client_has_link(net->client_tunnel_if()); }, kPatience));
  expect_namespace_clean();
  EXPECT_THAT(net->client_routes(), Not(HasSubstr("192.0.2.80")));
  EXPECT_THAT(tunneld->log(), Not(HasSubstr(kClientPrivate)));
  EXPECT_THAT(tunneld->services_output(), Not(HasSubstr(kClientPrivate)));
}

// A panel host equal to the LAN's own network address needs no host route: the route step is
// skipped, and the LAN's route outlives the tunnel.
TEST_F(LiveTunnel, AHostOnTheMachinesOwnNetworkKeepsItsRoute) {
  auto client = start_service();
  ASSERT_TRUE(client);
  const std::string lan = net->server_addr().substr(0, net->server_addr().rfind('.')) + ".0";
  const std::string lan_route = lan + "/24 dev ";
  ASSERT_THAT(net->client_routes(), HasSubstr(lan_route));
  const std::string conf = client_conf(net->peer_addr(), kAmneziaKeys);
  ASSERT_TRUE(client->send(2, connect_request("Live AWG", protocol::Flavor::Amnezia, conf, lan)));
  auto got = read_until(*client, [](const auto& m) { return is_state(m, TunnelState::Connected) || is_state(m, TunnelState::Failed); },
                        kPatience);
  ASSERT_TRUE(ends_in_state(got, TunnelState::Connected)) << last_line(got) << "\n" << tunneld->services_output();
  EXPECT_THAT(net->client_routes(), HasSubstr(lan_route));
  EXPECT_THAT(tunneld->log(), HasSubstr("route step skipped endpoint_ip=" + lan));
  EXPECT_TRUE(wait_for([&] { return net->ping_from_client(kPeerTunnelAddress); }, kPatience));

  ASSERT_TRUE(client->send(3, protocol::request::Disconnect{}));
  got = read_until(*client, [](const auto& m) { return is_state(m, TunnelState::Disconnected); }, kPatience);
  ASSERT_TRUE(ends_in_state(got, TunnelState::Disconnected)) << last_line(got);
  EXPECT_TRUE(wait_for([&] { return !net->client_has_link(net->client_tunnel_if()); }, kPatience));
  EXPECT_THAT(net->client_routes(), HasSubstr(lan_route));
  EXPECT_TRUE(net->ping_from_client(net->server_addr()));
}

TEST_F(LiveTunnel, AConfigurationWithAScriptLineIsRefusedAndNothingIsBroughtUp) {
  auto client = start_service();
  ASSERT_TRUE(client);
  const std::string conf = client_conf(net->server_addr(), "PostUp = touch " + (net->dir / "ran").string() + "\n");
  ASSERT_TRUE(client->send(2, connect_request("refused", protocol::Flavor::Standard, conf)));
  const auto got = read_until(*client, [](const auto& m) { return is_state(m, TunnelState::Failed); }, kPatience);
  ASSERT_TRUE(ends_in_state(got, TunnelState::Failed)) << last_line(got);
  EXPECT_THAT(tunneld->log(), HasSubstr("/installtunnelservice failed"));
  EXPECT_FALSE(fs::exists(net->dir / "ran"));
  EXPECT_FALSE(net->client_has_link(net->client_tunnel_if()));
}

}  // namespace
}  // namespace tessaline::live_tests
