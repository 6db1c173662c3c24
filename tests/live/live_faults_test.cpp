// Faults on real tunnels: the peer goes away, the tunnel service dies and comes back.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "live_dns.hpp"
#include "live_fixture.hpp"
#include "live_leak.hpp"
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

// The client namespace's wireguard-go, the tunnel's own process.
pid_t client_tunnel_process(const LiveNetwork& net) {
  std::istringstream pids(run("ip", {"netns", "pids", net.client_ns()}).out);
  for (pid_t pid = 0; pids >> pid;) {
    if (read_file("/proc/" + std::to_string(pid) + "/comm").starts_with("wireguard-go")) return pid;
  }
  return 0;
}

bool kill_switch_in_force(const LiveNetwork& net) {
  return run("ip", {"netns", "exec", net.client_ns(), "nft", "list", "tables"}).out.find("tessaline") != std::string::npos;
}

// What a failed connect under the kill switch is read from: the firewall tool's calls, the rules
// in force, the tunnel's own view and its program's output.
std::string firewall_story(const LiveNetwork& net, const LiveTunneld& tunneld) {
  std::string story = "tool calls:\n";
  for (const auto& call : e2e::read_lines(tunneld.root / "standin" / "calls.log")) {
    story += "  " + call + "\n";
  }
  story += "rules in force:\n" + run("ip", {"netns", "exec", net.client_ns(), "nft", "list", "ruleset"}).out;
  story += "tunnel:\n" + run("wg", {"show", net.client_tunnel_if()}).out;
  return story + "tunnel's output:\n" + tunneld.services_output();
}

// The tunnel's process dies while connected: the status goes "failed" within a watchdog period
// or two, and with the kill switch on nothing leaves in clear from then on.
TEST_F(LiveTunnel, WhenTheTunnelProcessDiesTheTunnelFailsAndTheKillSwitchHoldsTheBlock) {
  // The connect is not what is checked. Its handshake waits for the rule that lets the endpoint
  // out, five firewall calls that took past 10 s at load 50, and then for the tunnel's next
  // attempt (every 5 s): past the 15 s deadline 3 times in 80 runs.
  auto client = start_service("TESSALINE_TIMINGS=watchdog_period=500,handshake_deadline=60000\n");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(2, protocol::request::SetKillSwitch{true}));
  ASSERT_TRUE(client->send(3, connect_request("fault-die", protocol::Flavor::Standard, client_conf(net->server_addr()))));
  ASSERT_TRUE(ends_in_state(read_until(*client, wants_connected, 90s), TunnelState::Connected))
      << tunneld->log() << firewall_story(*net, *tunneld);
  ASSERT_TRUE(wait_for([&] { return !kill_switch_in_force(*net); }, kPatience));
  ASSERT_TRUE(wait_for([&] { return read_file(net->resolver_file()).find(kPeerTunnelAddress) != std::string::npos; },
                       kPatience));

  LeakProbes probes(net->client_ns(), net->server_ns(), net->env.at("PEER_ADDR"), net->env.at("CLIENT_ADDR"), 40009);
  ASSERT_TRUE(wait_for([&] { return probes.ready() && probes.through_tunnel() > 0; }, kPatience));
  const pid_t tunnel = client_tunnel_process(*net);
  ASSERT_GT(tunnel, 0);
  ASSERT_EQ(::kill(tunnel, SIGKILL), 0);
  const auto killed = Clock::now();

  const auto got = read_until(*client, [](const auto& m) { return is_state(m, TunnelState::Failed); }, kPatience);
  ASSERT_TRUE(ends_in_state(got, TunnelState::Failed)) << last_line(got) << tunneld->log();
  EXPECT_LT(Clock::now() - killed, 5000ms) << "generous against the 500 ms watchdog period";
  ASSERT_TRUE(wait_for([&] { return kill_switch_in_force(*net); }, kPatience));
  // The dead tunnel's name rule goes; the block stays.
  EXPECT_TRUE(wait_for([&] { return !fs::exists(net->resolver_file()); }, kPatience)) << read_file(net->resolver_file());
  const int clear_before = probes.in_clear();
  const int sent_before = probes.sent();
  ASSERT_TRUE(wait_for([&] { return probes.sent() > sent_before + 50; }, kPatience));
  EXPECT_EQ(probes.in_clear(), clear_before) << "probes left in clear under the kill switch";
  EXPECT_TRUE(kill_switch_in_force(*net));
}

// With the kill switch on, the tunnel's process dies a moment after "connected" (while the rule's
// removal for "connected" may still run) with a firewall tool of 0 ms, 0.4 s and 2 s per call:
// from "failed" on, the block is in force within one call and nothing leaves in clear after that.
struct CrashCase {
  int call_ms;   // each call of the firewall tool
  int crash_ms;  // the kill, after "connected" reached the client
};

// When the machine was last open after `failed` (by the send times of the probes that came in
// clear), and how many came in clear from then on.
struct OpenAfter {
  std::chrono::milliseconds open;
  int in_clear;
};

// How long one call of the stand-in firewall tool takes on this machine now: its delay and the
// start and work of its process, which a busy machine stretches (2.45-2.71 s for a 2 s call at
// load 49). Made in a folder of its own, away from the service's record.
std::chrono::milliseconds firewall_call_now(const fs::path& scratch, int call_ms) {
  fs::create_directories(scratch);
  std::ofstream(scratch / "scenario") << "netsh_delay_ms=" << call_ms << "\n";
  const auto started = Clock::now();
  (void)standins::live::run_program("/usr/bin/env",
                                    {"TESSALINE_STANDIN_DIR=" + scratch.string(), (kTunneld.parent_path() / "tools" / "netsh").string(),
                                     "advfirewall", "firewall", "add", "rule", "name=calibration", "dir=out", "action=block"});
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
}

OpenAfter open_after(const LeakProbes& probes, Clock::time_point failed) {
  const auto open_until = std::max(failed, probes.last_clear_sent().value_or(failed));
  return {std::chrono::duration_cast<std::chrono::milliseconds>(open_until - failed), probes.in_clear_sent_since(failed)};
}

class LiveTunnelCrash : public LiveTunnel, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(LiveTunnelCrash, WithTheKillSwitchOnTheBlockOfFailedFollowsWithinOneFirewallCall) {
  const auto [call_ms, crash_ms] = GetParam();
  const std::chrono::milliseconds call(call_ms);
  // The handshake may wait for the rule that lets the endpoint out: at 2 s a call, longer than 15 s.
  auto client = start_service("TESSALINE_TIMINGS=watchdog_period=500,handshake_deadline=60000\n");
  ASSERT_TRUE(client);
  tunneld->scenario("mode=live\nnetns=" + net->client_ns() + "\ninterface=" + net->client_tunnel_if() +
                    "\nnetsh_delay_ms=" + std::to_string(call_ms) + "\n");
  LeakProbes probes(net->client_ns(), net->server_ns(), net->env.at("PEER_ADDR"), net->env.at("CLIENT_ADDR"), 40012);
  // What name look-ups send: UDP to a name server's port 53, outside the tunnel.
  LeakProbes dns(net->client_ns(), net->server_ns(), net->env.at("DNS_ADDR"), net->env.at("CLIENT_ADDR"), 53);
  ASSERT_TRUE(wait_for([&] { return probes.ready() && dns.ready(); }, kPatience));
  ASSERT_TRUE(client->send(2, protocol::request::SetKillSwitch{true}));
  ASSERT_TRUE(client->send(3, connect_request("fault-crash", protocol::Flavor::Standard, client_conf(net->server_addr()))));
  // At 2 s a call the rules before the handshake take about 20 s.
  ASSERT_TRUE(ends_in_state(read_until(*client, wants_connected, 90s), TunnelState::Connected)) << tunneld->log();
  std::this_thread::sleep_for(std::chrono::milliseconds(crash_ms));
  const pid_t tunnel = client_tunnel_process(*net);
  ASSERT_GT(tunnel, 0);
  ASSERT_EQ(::kill(tunnel, SIGKILL), 0);
  const auto calls_at_kill = e2e::read_lines(tunneld->root / "standin" / "calls.log").size();
  const auto got = read_until(*client, [](const auto& m) { return is_state(m, TunnelState::Failed); }, kPatience);
  const auto failed = Clock::now();
  ASSERT_TRUE(ends_in_state(got, TunnelState::Failed)) << last_line(got) << tunneld->log();
  // When the block's call started (its tool records the call as it starts).
  std::optional<Clock::time_point> block_call;
  std::thread watch_calls([&] {
    while (!block_call && Clock::now() < failed + 10s) {
      const auto calls = e2e::read_lines(tunneld->root / "standin" / "calls.log");
      for (auto i = calls_at_kill; i < calls.size(); ++i) {
        if (calls[i].find("\tadd\trule\t") != std::string::npos) block_call = Clock::now();
      }
      std::this_thread::sleep_for(10ms);
    }
  });

  // Watched until well past a stale removal and a block after it. The probes tell when the machine
  // was last open: each carries its send time, so a listener that ran late moves nothing.
  const int sent_at_failed = probes.sent();
  // A call of the tool made beside the block's, under the same load.
  const auto one_call = firewall_call_now(net->dir / "calibration", call_ms);
  std::this_thread::sleep_until(failed + 4 * call + 3000ms);
  watch_calls.join();
  std::cout << "block's call started "
            << (block_call ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*block_call - failed).count()) : "never")
            << " ms after failed\n";
  const auto udp = open_after(probes, failed);
  const auto lookups = open_after(dns, failed);
  std::cout << "call " << call_ms << " ms (" << one_call.count() << " ms now), kill " << crash_ms
            << " ms after connected: last probe in clear sent " << udp.open.count() << " ms after failed, last to port 53 "
            << lookups.open.count() << " ms; sent after failed in clear: probes " << udp.in_clear << " of "
            << probes.sent() - sent_at_failed << ", to port 53 " << lookups.in_clear << "\n";
  // The block's call is the first after "failed": behind an older step it would start a call
  // later. Its start is seen once the tool's process has loaded, which takes most of a 0 ms
  // call (0.5-1.8 s seen at load 50-71).
  ASSERT_TRUE(block_call) << tunneld->log() << firewall_story(*net, *tunneld);
  const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(*block_call - failed);
  EXPECT_LT(started, std::max<std::chrono::milliseconds>(call, one_call) + 1000ms)
      << tunneld->log() << firewall_story(*net, *tunneld);
  // From then, one call as long as it takes now and its nft commit on a busy machine.
  const auto limit = started + std::max<std::chrono::milliseconds>(call, one_call) + 500ms;
  EXPECT_LT(udp.open, limit) << "the machine was open " << udp.open.count() << " ms after \"failed\"\n"
                             << tunneld->log() << firewall_story(*net, *tunneld);
  EXPECT_LT(lookups.open, limit) << "port 53 was open " << lookups.open.count() << " ms after \"failed\"";
  EXPECT_TRUE(wait_for([&] { return kill_switch_in_force(*net); }, kPatience)) << tunneld->log();
  EXPECT_GT(probes.sent() - sent_at_failed, 50);
}

INSTANTIATE_TEST_SUITE_P(FirewallCallsAndCrashMoments, LiveTunnelCrash,
                         ::testing::Values(CrashCase{0, 300}, CrashCase{0, 1500}, CrashCase{400, 300},
                                           CrashCase{400, 900}, CrashCase{400, 1500}, CrashCase{2000, 300},
                                           CrashCase{2000, 1500}, CrashCase{2000, 3500}, CrashCase{2000, 9000}),
                         [](const auto& info) {
                           return "Call" + std::to_string(info.param.call_ms) + "msKill" +
                                  std::to_string(info.param.crash_ms) + "msAfterConnected";
                         });

// With the kill switch off, a crash a moment after "connected" with a slow firewall tool leaves no
// block behind: "failed", and the machine's traffic goes on in clear.
TEST_F(LiveTunnel, WithTheKillSwitchOffACrashLeavesNoBlock) {
  // The connect is not what is checked: time for it on a busy machine, as above.
  auto client = start_service("TESSALINE_TIMINGS=watchdog_period=500,handshake_deadline=60000\n");
  ASSERT_TRUE(client);
  tunneld->scenario("mode=live\nnetns=" + net->client_ns() + "\ninterface=" + net->client_tunnel_if() +
                    "\nnetsh_delay_ms=400\n");
  LeakProbes probes(net->client_ns(), net->server_ns(), net->env.at("PEER_ADDR"), net->env.at("CLIENT_ADDR"), 40013);
  ASSERT_TRUE(wait_for([&] { return probes.ready(); }, kPatience));
  ASSERT_TRUE(client->send(2, connect_request("fault-off", protocol::Flavor::Standard, client_conf(net->server_addr()))));
  ASSERT_TRUE(ends_in_state(read_until(*client, wants_connected, 90s), TunnelState::Connected)) << tunneld->log();
  std::this_thread::sleep_for(300ms);
  const pid_t tunnel = client_tunnel_process(*net);
  ASSERT_GT(tunnel, 0);
  ASSERT_EQ(::kill(tunnel, SIGKILL), 0);
  const auto got = read_until(*client, [](const auto& m) { return is_state(m, TunnelState::Failed); }, kPatience);
  ASSERT_TRUE(ends_in_state(got, TunnelState::Failed)) << last_line(got) << tunneld->log();
  const int clear = probes.in_clear();
  ASSERT_TRUE(wait_for([&] { return probes.in_clear() > clear + 50; }, kPatience)) << "blocked with the switch off";
  EXPECT_FALSE(kill_switch_in_force(*net)) << tunneld->log();
}

// With the kill switch on, the firewall tool hangs (past its 10 s limit) from the moment the rule
// is gone for "connected", and the tunnel dies: the status says "failed" all the same, a
// disconnect is answered within one tool limit, and once the tool answers again the owner's
// retries put the block in force (the first failed step at 10 s, a pause of 1 s, the second at
// 21 s, a pause of 2 s).
TEST_F(LiveTunnel, WithTheKillSwitchOnAndAHungFirewallToolTheBlockFollowsOnceTheToolAnswers) {
  // The connect is not what is checked: time for it on a busy machine, as above.
  auto client = start_service("TESSALINE_TIMINGS=watchdog_period=500,handshake_deadline=60000\n");
  ASSERT_TRUE(client);
  LeakProbes probes(net->client_ns(), net->server_ns(), net->env.at("PEER_ADDR"), net->env.at("CLIENT_ADDR"), 40014);
  ASSERT_TRUE(wait_for([&] { return probes.ready(); }, kPatience));
  ASSERT_TRUE(client->send(2, protocol::request::SetKillSwitch{true}));
  ASSERT_TRUE(client->send(3, connect_request("fault-hung", protocol::Flavor::Standard, client_conf(net->server_addr()))));
  ASSERT_TRUE(ends_in_state(read_until(*client, wants_connected, 90s), TunnelState::Connected)) << tunneld->log();
  ASSERT_TRUE(wait_for([&] { return !kill_switch_in_force(*net); }, kPatience));
  const std::string live = "mode=live\nnetns=" + net->client_ns() + "\ninterface=" + net->client_tunnel_if() + "\n";
  tunneld->scenario(live + "netsh_delay_ms=600000\n");

  const pid_t tunnel = client_tunnel_process(*net);
  ASSERT_GT(tunnel, 0);
  ASSERT_EQ(::kill(tunnel, SIGKILL), 0);
  const auto killed = Clock::now();
  const auto got = read_until(*client, [](const auto& m) { return is_state(m, TunnelState::Failed); }, kPatience);
  ASSERT_TRUE(ends_in_state(got, TunnelState::Failed)) << last_line(got) << tunneld->log();
  EXPECT_LT(Clock::now() - killed, 5000ms) << "the status waited for the hung tool";

  ASSERT_TRUE(client->send(4, protocol::request::Disconnect{}));
  const auto asked = Clock::now();
  const auto answer = read_until(*client, [](const auto& m) {
    const auto* r = std::get_if<protocol::server::Response>(&m);
    return r && r->request_id == 4;
  }, 30s);
  const auto answered = Clock::now() - asked;
  ASSERT_FALSE(answer.empty());
  EXPECT_LT(answered, 11000ms) << "one tool limit and 1 s\n" << tunneld->log();

  std::this_thread::sleep_until(killed + 12s);
  tunneld->scenario(live);
  const auto recovered = Clock::now();
  ASSERT_TRUE(wait_for([&] { return kill_switch_in_force(*net); }, 40s)) << tunneld->log();
  const auto blocked = Clock::now() - recovered;
  std::cout << "hung tool: disconnect answered after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()
            << " ms; block in force "
            << std::chrono::duration_cast<std::chrono::milliseconds>(blocked).count()
            << " ms after the tool answered again\n";
  EXPECT_LT(blocked, 16000ms) << tunneld->log();
  const int clear = probes.in_clear();
  const int sent = probes.sent();
  ASSERT_TRUE(wait_for([&] { return probes.sent() > sent + 50; }, kPatience));
  EXPECT_EQ(probes.in_clear(), clear);
}

// A look-up as any program of the machine makes it, through the resolver file of the namespace,
// giving up on each server after 1 s.
bool name_answers(const LiveNetwork& net, const std::string& name) {
  return net.in_client({"env", "RES_OPTIONS=timeout:1 attempts:1", "getent", "ahostsv4", name}).ok();
}

// The tunnel's process dies: its name-resolution rule, which sends every look-up to a server only
// the tunnel reached, goes with the "failed", and the machine's own name server answers again
// within a watchdog period. A connect of the same name then has its own rule, which nothing of the
// dead tunnel removes.
TEST_F(LiveTunnel, WhenTheTunnelProcessDiesTheMachinesOwnDnsAnswersAgain) {
  const std::string dns = net->env.at("DNS_ADDR");
  // The namespace's own resolver, in place before the service starts (`ip netns exec` binds it).
  std::ofstream(fs::path("/etc/netns") / net->client_ns() / "resolv.conf") << "nameserver " << dns << "\n";
  const std::string name = "own.live.test";
  LiveNameServer server(net->server_ns(), dns, name, net->peer_addr(), net->env.at("CLIENT_ADDR"),
                        (net->dir / "answers").string());
  ASSERT_TRUE(wait_for([&] { return server.ready(); }, kPatience));
  ASSERT_TRUE(name_answers(*net, name));

  auto client = start_service("TESSALINE_TIMINGS=watchdog_period=500\n");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(2, connect_request("fault-dns-die", protocol::Flavor::Standard, client_conf(net->server_addr()))));
  ASSERT_TRUE(ends_in_state(read_until(*client, wants_connected, kPatience), TunnelState::Connected)) << tunneld->log();
  ASSERT_TRUE(wait_for([&] { return read_file(net->resolver_file()).find(kPeerTunnelAddress) != std::string::npos; },
                       kPatience))
      << tunneld->log();
  EXPECT_FALSE(name_answers(*net, name)) << "the tunnel's rule is not in force";

  const pid_t tunnel = client_tunnel_process(*net);
  ASSERT_GT(tunnel, 0);
  ASSERT_EQ(::kill(tunnel, SIGKILL), 0);
  const auto killed = Clock::now();
  // What a look-up reads: the machine's own server again. (A look-up that meets the dead tunnel's
  // server takes its whole time-out, so the moment is taken from the file.)
  ASSERT_TRUE(wait_for([&] { return read_file(net->resolver_file()) == "nameserver " + dns + "\n"; }, kPatience))
      << read_file(net->resolver_file()) << tunneld->log();
  const auto restored = Clock::now() - killed;
  EXPECT_LT(restored, 3000ms) << "generous against the 500 ms watchdog period";
  std::cout << "the machine's own name server was back "
            << std::chrono::duration_cast<std::chrono::milliseconds>(restored).count() << " ms after the kill\n";
  EXPECT_TRUE(name_answers(*net, name));
  EXPECT_TRUE(ends_in_state(
      read_until(*client, [](const auto& m) { return is_state(m, TunnelState::Failed); }, kPatience), TunnelState::Failed));
  EXPECT_THAT(tunneld->log(), HasSubstr("name-resolution rule of the failed tunnel removed name=\"fault-dns-die\""));

  // Connecting again under the same name: the new tunnel's rule is in force and stays.
  ASSERT_TRUE(wait_for([&] { return !net->client_has_link(net->client_tunnel_if()); }, kPatience));
  ASSERT_TRUE(client->send(3, connect_request("fault-dns-die", protocol::Flavor::Standard, client_conf(net->server_addr()))));
  ASSERT_TRUE(ends_in_state(read_until(*client, wants_connected, kPatience), TunnelState::Connected))
      << tunneld->log() << tunneld->services_output();
  ASSERT_TRUE(wait_for([&] { return read_file(net->resolver_file()).find(kPeerTunnelAddress) != std::string::npos; },
                       kPatience));
  std::this_thread::sleep_for(1000ms);
  EXPECT_NE(read_file(net->resolver_file()).find(kPeerTunnelAddress), std::string::npos) << tunneld->log();

  // The disconnect removes the tunnel; the namespace keeps its own resolver.
  ASSERT_TRUE(client->send(4, protocol::request::Disconnect{}));
  ASSERT_TRUE(ends_in_state(
      read_until(*client, [](const auto& m) { return is_state(m, TunnelState::Disconnected); }, kPatience),
      TunnelState::Disconnected));
  EXPECT_EQ(read_file(net->resolver_file()), "nameserver " + dns + "\n");
  EXPECT_TRUE(name_answers(*net, name));
}

// After a watchdog reinstall (the peer away past the stale limit) the tunnel's name servers are
// forced again.
TEST_F(LiveTunnel, AfterAWatchdogReinstallTheTunnelsDnsIsForcedAgain) {
  auto client = start_service(
      "TESSALINE_TIMINGS=watchdog_period=500,stale_after_seconds=3,reinstall_gap_seconds=600,reinstall_pause=200\n");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(2, connect_request("fault-dns", protocol::Flavor::Standard, client_conf(net->server_addr()))));
  ASSERT_TRUE(ends_in_state(read_until(*client, wants_connected, kPatience), TunnelState::Connected));
  ASSERT_TRUE(wait_for([&] { return fs::exists(net->resolver_file()); }, kPatience)) << tunneld->log();

  net->stop_peer(peer);
  ASSERT_TRUE(wait_for([&] { return tunneld->log().find("watchdog reinstall complete") != std::string::npos; }, kPatience))
      << tunneld->log();
  EXPECT_TRUE(wait_for([&] { return read_file(net->resolver_file()).find(kPeerTunnelAddress) != std::string::npos; },
                       kPatience))
      << tunneld->log();
}

// With the kill switch on, the gaps in which a connected tunnel is replaced (a server switch)
// or reinstalled (the watchdog) let nothing out in clear.
TEST_F(LiveTunnel, WithTheKillSwitchOnAServerSwitchAndAReinstallLeakNothing) {
  // The connects' handshakes wait for the rule that lets the endpoint out (see above): not what is
  // checked, so a busy machine's slow firewall calls are given time.
  auto client = start_service(
      "TESSALINE_TIMINGS=watchdog_period=500,stale_after_seconds=3,reinstall_gap_seconds=600,reinstall_pause=200,"
      "handshake_deadline=60000\n");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(2, protocol::request::SetKillSwitch{true}));
  ASSERT_TRUE(client->send(3, connect_request("leak-a", protocol::Flavor::Standard, client_conf(net->server_addr()))));
  ASSERT_TRUE(ends_in_state(read_until(*client, wants_connected, 90s), TunnelState::Connected));
  ASSERT_TRUE(wait_for([&] { return !kill_switch_in_force(*net); }, kPatience));
  LeakProbes probes(net->client_ns(), net->server_ns(), net->env.at("PEER_ADDR"), net->env.at("CLIENT_ADDR"), 40010);
  ASSERT_TRUE(wait_for([&] { return probes.ready() && probes.through_tunnel() > 0; }, kPatience));

  // A server switch: another tunnel replaces the connected one.
  ASSERT_TRUE(client->send(4, connect_request("leak-b", protocol::Flavor::Standard, client_conf(net->server_addr()))));
  const auto switched = read_until(*client, [](const auto& m) {
    const auto* s = snapshot_of(m);
    return s && s->active == "leak-b" && (s->state == TunnelState::Connected || s->state == TunnelState::Failed);
  }, 90s);
  ASSERT_TRUE(ends_in_state(switched, TunnelState::Connected)) << last_line(switched);
  const int tunnelled = probes.through_tunnel();
  ASSERT_TRUE(wait_for([&] { return probes.through_tunnel() > tunnelled + 10; }, kPatience));
  EXPECT_EQ(probes.in_clear(), 0) << "server switch";

  // A watchdog reinstall: the peer goes away past the stale limit.
  net->stop_peer(peer);
  ASSERT_TRUE(wait_for([&] { return tunneld->log().find("watchdog reinstall complete") != std::string::npos; }, kPatience))
      << tunneld->log();
  const int sent = probes.sent();
  ASSERT_TRUE(wait_for([&] { return probes.sent() > sent + 25; }, kPatience));
  EXPECT_EQ(probes.in_clear(), 0) << "watchdog reinstall";
}

// With the kill switch on and a firewall tool that takes 0.4 s per call (as netsh can), a
// disconnect lets nothing out in clear: the block is in force before the tunnel goes.
TEST_F(LiveTunnel, WithTheKillSwitchOnADisconnectLeaksNothingWithASlowFirewallTool) {
  auto client = start_service("TESSALINE_TIMINGS=handshake_deadline=60000\n");  // the connect is not what is checked
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(2, protocol::request::SetKillSwitch{true}));
  ASSERT_TRUE(client->send(3, connect_request("leak-d", protocol::Flavor::Standard, client_conf(net->server_addr()))));
  ASSERT_TRUE(ends_in_state(read_until(*client, wants_connected, 90s), TunnelState::Connected));
  ASSERT_TRUE(wait_for([&] { return !kill_switch_in_force(*net); }, kPatience));
  LeakProbes probes(net->client_ns(), net->server_ns(), net->env.at("PEER_ADDR"), net->env.at("CLIENT_ADDR"), 40011);
  ASSERT_TRUE(wait_for([&] { return probes.ready() && probes.through_tunnel() > 0; }, kPatience));

  tunneld->scenario("mode=live\nnetns=" + net->client_ns() + "\ninterface=" + net->client_tunnel_if() +
                    "\nnetsh_delay_ms=400\n");
  ASSERT_TRUE(client->send(4, protocol::request::Disconnect{}));
  const auto down = read_until(*client, [](const auto& m) { return is_state(m, TunnelState::Disconnected); }, kPatience);
  ASSERT_TRUE(ends_in_state(down, TunnelState::Disconnected)) << last_line(down);
  EXPECT_FALSE(net->client_has_link(net->client_tunnel_if()));
  const int sent = probes.sent();
  ASSERT_TRUE(wait_for([&] { return probes.sent() > sent + 25; }, kPatience));
  EXPECT_EQ(probes.in_clear(), 0) << "disconnect";
  EXPECT_TRUE(kill_switch_in_force(*net));
}

// With the kill switch on from "disconnected", an endpoint given by name is resolved through the
// name server in the network: the tunnel service lets DNS to it through while it looks the name
// up, and nothing but that and the tunnel's own UDP leaves in clear meanwhile.
TEST_F(LiveTunnel, WithTheKillSwitchOnANamedEndpointIsResolvedAndOnlyDnsAndTheTunnelLeaveInClear) {
  const std::string dns = net->env.at("DNS_ADDR");
  const fs::path etc = fs::path("/etc/netns") / net->client_ns();
  // In place before the service starts: `ip netns exec` mounts them over its /etc then.
  std::ofstream(etc / "resolv.conf") << "nameserver " << dns << "\n";
  std::ofstream(etc / "hosts") << "127.0.0.1 localhost\n";
  const std::string name = "gate.live.test";
  LiveNameServer server(net->server_ns(), dns, name, net->peer_addr(), net->env.at("CLIENT_ADDR"), (etc / "hosts").string());
  ASSERT_TRUE(wait_for([&] { return server.ready(); }, kPatience));

  auto client = start_service();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(2, protocol::request::SetKillSwitch{true}));
  ASSERT_TRUE(wait_for([&] { return kill_switch_in_force(*net); }, kPatience));
  // To the name server on another port: blocked until the tunnel carries it.
  LeakProbes probes(net->client_ns(), net->server_ns(), dns, net->env.at("CLIENT_ADDR"), 40011);
  ASSERT_TRUE(wait_for([&] { return probes.ready() && probes.sent() > 5; }, kPatience));

  const std::string conf = client_conf(name, kAmneziaKeys);
  ASSERT_TRUE(client->send(3, connect_request("live-dns", protocol::Flavor::Amnezia, conf)));
  const auto got = read_until(*client, wants_connected, kPatience);
  ASSERT_TRUE(ends_in_state(got, TunnelState::Connected)) << last_line(got) << tunneld->log() << tunneld->services_output();
  EXPECT_GT(server.queries_in_clear(), 0);
  EXPECT_THAT(tunneld->log(), ::testing::HasSubstr("dns=" + dns));
  // The host route took the name's address.
  EXPECT_THAT(net->client_routes(), ::testing::HasSubstr(net->peer_addr() + " via"));
  const int tunnelled = probes.through_tunnel();
  ASSERT_TRUE(wait_for([&] { return probes.through_tunnel() > tunnelled + 5; }, kPatience));
  EXPECT_EQ(probes.in_clear(), 0);
  EXPECT_TRUE(net->ping_from_client(kPeerTunnelAddress));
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
