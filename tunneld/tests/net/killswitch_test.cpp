// The kill-switch rule against the netsh stand-in.
#include "killswitch/endpoint_lookup.hpp"
#include "killswitch/killswitch.hpp"
#include "killswitch/machine_dns.hpp"
#include "wg/tunnel_files.hpp"
#include "killswitch/dns_server_listing.hpp"
#include "net_fixture.hpp"

namespace tessaline::tunneld::net_testing {
namespace {

using standins::FirewallRule;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Call delete_call(const std::string& name) { return {"netsh", "advfirewall", "firewall", "delete", "rule", "name=" + name}; }
Call show_call(const std::string& name) { return {"netsh", "advfirewall", "firewall", "show", "rule", "name=" + name}; }
Call add_call(const std::string& name) {
  return {"netsh", "advfirewall", "firewall", "add", "rule", "name=" + name, "dir=out", "action=block", "enable=yes",
          "profile=any"};
}
const std::string kFirst = "Tessaline-KillSwitch";
const std::string kSecond = "Tessaline-KillSwitch-2";

class KillSwitch : public NetTest {};

// Each rule goes in under the name the last one does not hold before that one goes, so a block
// is in force at every moment; a removal takes both names.
TEST_F(KillSwitch, ARuleIsReplacedWithoutAMomentWithoutOne) {
  killswitch::KillSwitchRule rule(tool_options());
  ASSERT_TRUE(run(rule.enable({})));
  ASSERT_TRUE(run(rule.enable({})));
  ASSERT_TRUE(run(rule.enable({})));
  EXPECT_THAT(calls(), ElementsAre(add_call(kFirst), delete_call(kSecond), show_call(kSecond),  //
                                   add_call(kSecond), delete_call(kFirst),                       //
                                   add_call(kFirst), delete_call(kSecond)));
  EXPECT_THAT(standins::read_firewall_rules(standin_dir()),
              ElementsAre(FirewallRule{kFirst, "out", "block", "yes", "any", "", "", ""}));
  ASSERT_TRUE(run(rule.disable()));
  EXPECT_THAT(standins::read_firewall_rules(standin_dir()), IsEmpty());
  // A removal that finds no rule is no error.
  ASSERT_TRUE(run(rule.disable()));
  EXPECT_THAT(log.containing("killswitch"),
              ElementsAre(" INFO tessaline_tunneld::killswitch: enabling firewall block rule=\"Tessaline-KillSwitch\"",
                          " INFO tessaline_tunneld::killswitch: enabling firewall block rule=\"Tessaline-KillSwitch-2\"",
                          " INFO tessaline_tunneld::killswitch: enabling firewall block rule=\"Tessaline-KillSwitch\"",
                          " INFO tessaline_tunneld::killswitch: removing firewall block rule=\"Tessaline-KillSwitch\"",
                          " INFO tessaline_tunneld::killswitch: removing firewall block rule=\"Tessaline-KillSwitch\""));
}

TEST_F(KillSwitch, ARemovalFailsOnlyWhileTheRuleIsStillThere) {
  const struct {
    std::string scenario;
    bool rule_there;
    std::string error;  // empty: success
  } cases[] = {
      {"firewall_delete_exit=1\n", false, ""},  // netsh fails: no such rule, which is what is wanted
      {"firewall_delete_exit=1\n", true, "netsh delete rule failed: exit exit code: 1"},
      {"netsh_delay_ms=30000\n", true, "netsh delete rule failed: timed out after 300 ms"},
  };
  for (const auto& c : cases) {
    scenario("");
    if (c.rule_there) {
      ASSERT_TRUE(run(killswitch::KillSwitchRule(tool_options()).enable({})));
    }
    // Only the hung tool meets the short limit: one that answers may be slow on a busy machine.
    const bool hangs = c.scenario.starts_with("netsh_delay_ms");
    killswitch::KillSwitchRule rule(hangs ? tools::ToolOptions{.install_dir = kBinDir, .limit = 300ms} : tool_options());
    scenario(c.scenario);
    const auto removed = run(rule.disable());
    EXPECT_EQ(removed ? "" : removed.error().message, c.error) << c.scenario;
    scenario("");
    killswitch::KillSwitchRule patient(tool_options());
    const auto cleared = run(patient.disable());
    ASSERT_TRUE(cleared) << c.scenario << cleared.error().message;
  }
  // A tool that cannot be run at all leaves the rule as it was.
  killswitch::KillSwitchRule missing({.install_dir = root_});
  const auto removed = run(missing.disable());
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error().message, ::testing::StartsWith("spawn netsh: "));
}

// While a tunnel is set up, only its own UDP to the endpoint passes: other addresses, and other
// protocols and ports to the endpoint, stay blocked.
TEST_F(KillSwitch, WhileATunnelIsSetUpOnlyItsUdpToTheEndpointPasses) {
  const std::vector<asio::ip::address> open{asio::ip::make_address("203.0.113.7"),
                                            asio::ip::make_address("2001:db8::7")};
  killswitch::KillSwitchRule rule(tool_options());
  ASSERT_TRUE(run(rule.enable({open, 51820, {}})));
  const std::string ranges =
      "0.0.0.0-203.0.113.6,203.0.113.8-255.255.255.255,::-2001:db8::6,2001:db8::8-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  const std::string endpoint = "203.0.113.7,2001:db8::7";
  const auto rule_of = [&](std::string remoteip, std::string protocol, std::string ports) {
    return FirewallRule{kFirst, "out", "block", "yes", "any", std::move(remoteip), std::move(protocol), std::move(ports)};
  };
  EXPECT_THAT(standins::read_firewall_rules(standin_dir()),
              ElementsAre(rule_of(ranges, "", ""), rule_of(endpoint, "tcp", ""),
                          rule_of(endpoint, "udp", "0-51819,51821-65535"), rule_of("203.0.113.7", "icmpv4", ""),
                          rule_of("2001:db8::7", "icmpv6", "")));
  EXPECT_THAT(log.containing("enabling"),
              ElementsAre(" INFO tessaline_tunneld::killswitch: enabling firewall block rule=\"Tessaline-KillSwitch\" "
                          "except=203.0.113.7,2001:db8::7"));

  // A part that cannot be added takes the rest of the new rule with it; the old one stays.
  scenario("firewall_add_exit=1\n");
  EXPECT_FALSE(run(rule.enable({open, 51820, {}})));
  const auto rules = standins::read_firewall_rules(standin_dir());
  EXPECT_EQ(rules.size(), 5u);
  EXPECT_TRUE(std::all_of(rules.begin(), rules.end(), [&](const FirewallRule& r) { return r.name == kFirst; }));
}

// While the endpoint's host is looked up under the block, only DNS to the machine's servers passes.
TEST_F(KillSwitch, WhileTheEndpointIsLookedUpOnlyDnsToTheServersPasses) {
  killswitch::KillSwitchRule rule(tool_options());
  ASSERT_TRUE(run(rule.enable({{}, 51820, {asio::ip::make_address("192.0.2.53")}})));
  const auto rule_of = [&](std::string remoteip, std::string protocol, std::string ports) {
    return FirewallRule{kFirst, "out", "block", "yes", "any", std::move(remoteip), std::move(protocol), std::move(ports)};
  };
  EXPECT_THAT(standins::read_firewall_rules(standin_dir()),
              ElementsAre(rule_of("0.0.0.0-192.0.2.52,192.0.2.54-255.255.255.255,::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                                  "", ""),
                          rule_of("192.0.2.53", "tcp", "0-52,54-65535"), rule_of("192.0.2.53", "udp", "0-52,54-65535"),
                          rule_of("192.0.2.53", "icmpv4", "")));
  EXPECT_THAT(log.containing("enabling"),
              ElementsAre(" INFO tessaline_tunneld::killswitch: enabling firewall block rule=\"Tessaline-KillSwitch\" "
                          "dns=192.0.2.53"));
}

// The machine's DNS servers come from PowerShell, the tunnels' own adapters left out.
TEST_F(KillSwitch, TheMachinesDnsServersLeaveOutTheTunnelsAdapters) {
  ASSERT_TRUE(wg::write_tunnel_conf("tokyo", protocol::Flavor::Standard, "[Interface]\n"));
  scenario("adapter=present\nmachine_dns=192.0.2.53,2001:db8::53,127.0.0.1\n");
  std::ofstream(standin_dir() / "adapter_dns") << "tokyo\tipv4\t10.8.0.1\nother\tipv4\t198.51.100.53\n";
  const auto servers = run(killswitch::machine_dns_servers(tool_options()));
  ASSERT_TRUE(servers) << servers.error().message;
  EXPECT_THAT(*servers, ElementsAre(asio::ip::make_address("192.0.2.53"), asio::ip::make_address("2001:db8::53"),
                                    asio::ip::make_address("198.51.100.53")));
  EXPECT_THAT(calls().back(), ElementsAre("powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                          "-Command", std::string(killswitch::kDnsServerQuery)));

  const struct {
    std::string scenario;
    std::chrono::milliseconds limit;  // short only where the limit is what is tested
    std::string error;
  } failures[] = {
      {"machine_dns_exit=1\n", 20s, "DNS server query exited exit code: 1"},
      {"powershell_delay_ms=30000\n", 300ms, "DNS server query failed: timed out after 300 ms"},
  };
  for (const auto& c : failures) {
    scenario(c.scenario);
    const auto failed = run(killswitch::machine_dns_servers({.install_dir = kBinDir, .limit = c.limit}));
    ASSERT_FALSE(failed) << c.scenario;
    EXPECT_EQ(failed.error().message, c.error);
  }
  const auto missing = run(killswitch::machine_dns_servers({.install_dir = root_}));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, ::testing::StartsWith("spawn powershell: "));
}

TEST_F(KillSwitch, TheEndpointLookUpGivesEveryAddressOfTheHost) {
  const auto of = [&](const std::string& host) { return run(killswitch::resolve_endpoint_addresses(host)); };
  EXPECT_THAT(of("203.0.113.7"), ElementsAre(asio::ip::make_address("203.0.113.7")));
  EXPECT_THAT(of("2001:db8::7"), ElementsAre(asio::ip::make_address("2001:db8::7")));
  // A name goes to the system's look-up (here its hosts file), IPv6 answers included.
  const auto local = of("localhost");
  EXPECT_THAT(local, ::testing::Contains(asio::ip::make_address("127.0.0.1")));
}

TEST_F(KillSwitch, AFailedAdditionIsReported) {
  scenario("firewall_add_exit=1\n");
  killswitch::KillSwitchRule rule(tool_options());
  const auto enabled = run(rule.enable({}));
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message, "netsh add rule failed: exit exit code: 1");
}

TEST_F(KillSwitch, AHungAdditionIsEndedAtItsTimeLimit) {
  scenario("netsh_delay_ms=30000\n");
  killswitch::KillSwitchRule rule({.install_dir = kBinDir, .limit = 300ms});
  const auto enabled = run(rule.enable({}));
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message, "netsh add rule failed: timed out after 300 ms");
}

TEST_F(KillSwitch, AMissingToolIsASpawnError) {
  killswitch::KillSwitchRule rule({.install_dir = root_});
  const auto enabled = run(rule.enable({}));
  ASSERT_FALSE(enabled);
  EXPECT_THAT(enabled.error().message, ::testing::StartsWith("spawn netsh: "));
}

}  // namespace
}  // namespace tessaline::tunneld::net_testing
