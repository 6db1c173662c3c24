// Faults on real tunnels: the peer goes away, the tunnel service dies and comes back.
#include <mutex>

#include "live_fixture.hpp"
#include "tessaline/desktop/tunneld_client/pipe_connection.hpp"
#include "tessaline/desktop/tunneld_client/texts.hpp"
#include "tessaline/desktop/tunneld_client/tunneld_client.hpp"

namespace tessaline::live_tests {
namespace {

using ::testing::HasSubstr;
using protocol::TunnelState;

bool wants_connected(const protocol::ServerMessage& m) {
  return is_state(m, TunnelState::Connected) || is_state(m, TunnelState::Failed);
}

std::int64_t client_handshake(const LiveNetwork& net) {
  const auto out = run("wg", {"show", net.client_tunnel_if(), "latest-handshakes"}).out;
  const auto tab = out.find('\t');
  return tab == std::string::npos ? -1 : std::atoll(out.c_str() + tab + 1);
}

// The watchdog's stale path with shortened timings: a handshake older than 3 s counts as stale.
TEST_F(LiveTunnel, WhenThePeerGoesAwayTheWatchdogReinstallsAndTheTunnelRecoversWhenItIsBack) {
  auto client = start_service(
      "TESSALINE_TIMINGS=watchdog_period=500,stale_after_seconds=3,reinstall_gap_seconds=600,reinstall_pause=200\n");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(2, connect_request("fault-peer", protocol::Flavor::Standard, client_conf(net->server_addr()))));
  auto got = read_until(*client, wants_connected, kPatience);
  ASSERT_TRUE(ends_in_state(got, TunnelState::Connected)) << last_line(got) << tunneld->services_output();
  const auto first = *snapshot_of(got.back().message);

  net->stop_peer(peer);
  ASSERT_TRUE(wait_for([&] { return tunneld->log().find("stale handshake") != std::string::npos; }, kPatience))
      << tunneld->log();
  ASSERT_TRUE(wait_for([&] { return tunneld->log().find("watchdog reinstall complete") != std::string::npos; }, kPatience))
      << tunneld->log();
  // The reinstalled tunnel finds nobody: no handshake, and the status keeps the last one.
  ASSERT_TRUE(wait_for([&] { return net->client_has_link(net->client_tunnel_if()); }, kPatience));
  EXPECT_TRUE(wait_for([&] { return client_handshake(*net) == 0; }, kPatience));
  EXPECT_FALSE(net->ping_from_client(kPeerTunnelAddress));

  // The peer is back: the reinstalled tunnel's next attempt (every 5 s) reaches it.
  ASSERT_FALSE(net->start_peer(1, kPeerPort, std::string(kPeerTunnelAddress) + "/24", server_setconf()).empty())
      << net->error;
  got = read_until(*client, [&](const auto& m) {
    const auto* s = snapshot_of(m);
    return s && s->state == TunnelState::Connected && s->last_handshake_unix > first.last_handshake_unix;
  }, kPatience);
  ASSERT_FALSE(got.empty());
  const auto* renewed = snapshot_of(got.back().message);
  ASSERT_TRUE(renewed && renewed->last_handshake_unix > first.last_handshake_unix) << last_line(got);
  EXPECT_EQ(renewed->since_unix, first.since_unix);
  EXPECT_TRUE(wait_for([&] { return net->ping_from_client(kPeerTunnelAddress); }, kPatience));
}

class StateEvents final : public desktop::EventEmitter {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    if (event == desktop::kStateEvent) states_.push_back({Clock::now(), std::move(payload)});
  }
  std::optional<std::pair<Clock::time_point, std::string>> first_after(Clock::time_point since) {
    std::lock_guard lock(mutex_);
    for (const auto& s : states_) {
      if (s.first >= since) return s;
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::string>> states_;
};

// The desktop program's own client of the tunnel service, on the service's socket path.
TEST_F(LiveTunnel, AfterTheTunnelServiceIsKilledAndStartedAgainTheDesktopHasItsStatusWithinTwoSeconds) {
  auto client = start_service();
  ASSERT_TRUE(client);
  // The desktop's opener reads the address at each opening.
  ::setenv("TESSALINE_PIPE", tunneld->pipe.c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("TESSALINE_PIPE"); }
  } unset;
  auto events = std::make_shared<StateEvents>();
  auto desktop_client = desktop::TunneldClient::start(desktop::system_pipe_opener(), events);
  const auto hello = desktop_client.request(protocol::request::Hello{});
  ASSERT_TRUE(hello.has_value());

  ASSERT_TRUE(client->send(2, connect_request("fault-kill", protocol::Flavor::Standard, client_conf(net->server_addr()))));
  const auto got = read_until(*client, wants_connected, kPatience);
  ASSERT_TRUE(ends_in_state(got, TunnelState::Connected)) << last_line(got);
  ASSERT_TRUE(wait_for([&] { return events->first_after(Clock::time_point{}).has_value(); }, kPatience));

  ASSERT_TRUE(tunneld->end_with(SIGKILL, kPatience));
  // Let the desktop's client notice the loss and start its reopening pauses.
  std::this_thread::sleep_for(1500ms);
  const auto restarted = Clock::now();
  tunneld->start();
  ASSERT_TRUE(wait_for([&] { return events->first_after(restarted).has_value(); }, kPatience));
  const auto back = *events->first_after(restarted);
  EXPECT_LT(back.first - restarted, 2000ms) << back.second;
  EXPECT_THAT(back.second, HasSubstr("\"state\":"));

  // The new service takes over the tunnel the old one left: a connect replaces it, a disconnect
  // removes it.
  auto again = LineClient::connect(tunneld->pipe, kPatience);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->send(1, connect_request("fault-kill", protocol::Flavor::Standard, client_conf(net->server_addr()))));
  ASSERT_TRUE(ends_in_state(read_until(*again, wants_connected, kPatience), TunnelState::Connected));
  EXPECT_TRUE(wait_for([&] { return net->ping_from_client(kPeerTunnelAddress); }, kPatience));
  ASSERT_TRUE(again->send(2, protocol::request::Disconnect{}));
  ASSERT_TRUE(ends_in_state(
      read_until(*again, [](const auto& m) { return is_state(m, TunnelState::Disconnected); }, kPatience),
      TunnelState::Disconnected));
  EXPECT_TRUE(wait_for([&] { return !net->client_has_link(net->client_tunnel_if()); }, kPatience));
  expect_namespace_clean();
}

}  // namespace
}  // namespace tessaline::live_tests
