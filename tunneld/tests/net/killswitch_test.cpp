// The kill-switch rule against the netsh stand-in.
#include "killswitch/endpoint_lookup.hpp"
#include "killswitch/killswitch.hpp"
#include "net_fixture.hpp"

namespace tessaline::tunneld::net_testing {
namespace {

using standins::FirewallRule;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Call kDelete{"netsh", "advfirewall", "firewall", "delete", "rule", "name=Tessaline-KillSwitch"};
const Call kAdd{"netsh",   "advfirewall",  "firewall",   "add",        "rule", "name=Tessaline-KillSwitch",
                "dir=out", "action=block", "enable=yes", "profile=any"};

class KillSwitch : public NetTest {};

TEST_F(KillSwitch, EnablingReplacesTheRuleAndDisablingRemovesIt) {
  ASSERT_TRUE(run(killswitch::enable_kill_switch({}, tool_options())));
  ASSERT_TRUE(run(killswitch::enable_kill_switch({}, tool_options())));
  EXPECT_THAT(calls(), ElementsAre(kDelete, kAdd, kDelete, kAdd));
  EXPECT_THAT(standins::read_firewall_rules(standin_dir()),
              ElementsAre(FirewallRule{"Tessaline-KillSwitch", "out", "block", "yes", "any", ""}));
  run(killswitch::disable_kill_switch(tool_options()));
  EXPECT_THAT(standins::read_firewall_rules(standin_dir()), IsEmpty());
  // A removal that finds no rule is no error and logs nothing more.
  run(killswitch::disable_kill_switch(tool_options()));
  EXPECT_THAT(calls(), ElementsAre(kDelete, kAdd, kDelete, kAdd, kDelete, kDelete));
  EXPECT_THAT(log.containing("killswitch"),
              ElementsAre(" INFO tessaline_tunneld::killswitch: enabling firewall block rule=\"Tessaline-KillSwitch\"",
                          " INFO tessaline_tunneld::killswitch: enabling firewall block rule=\"Tessaline-KillSwitch\"",
                          " INFO tessaline_tunneld::killswitch: removing firewall block rule=\"Tessaline-KillSwitch\"",
                          " INFO tessaline_tunneld::killswitch: removing firewall block rule=\"Tessaline-KillSwitch\""));
}

TEST_F(KillSwitch, WhileATunnelIsSetUpItsEndpointAddressesStayReachable) {
  const std::vector<asio::ip::address> open{asio::ip::make_address("203.0.113.7"),
                                            asio::ip::make_address("2001:db8::7")};
  ASSERT_TRUE(run(killswitch::enable_kill_switch(open, tool_options())));
  const std::string ranges =
      "0.0.0.0-203.0.113.6,203.0.113.8-255.255.255.255,::-2001:db8::6,2001:db8::8-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  Call add = kAdd;
  add.push_back("remoteip=" + ranges);
  EXPECT_THAT(calls(), ElementsAre(kDelete, add));
  EXPECT_THAT(standins::read_firewall_rules(standin_dir()),
              ElementsAre(FirewallRule{"Tessaline-KillSwitch", "out", "block", "yes", "any", ranges}));
  EXPECT_THAT(log.containing("enabling"),
              ElementsAre(" INFO tessaline_tunneld::killswitch: enabling firewall block rule=\"Tessaline-KillSwitch\" "
                          "except=203.0.113.7,2001:db8::7"));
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
  const auto enabled = run(killswitch::enable_kill_switch({}, tool_options()));
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message, "netsh add rule failed: exit exit code: 1");
}

TEST_F(KillSwitch, AHungAdditionIsEndedAtItsTimeLimit) {
  scenario("netsh_delay_ms=30000\n");
  const auto enabled = run(killswitch::enable_kill_switch({}, {.install_dir = kBinDir, .limit = 300ms}));
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message, "netsh add rule failed: timed out after 300 ms");
}

TEST_F(KillSwitch, AMissingToolIsASpawnError) {
  const auto enabled = run(killswitch::enable_kill_switch({}, {.install_dir = root_}));
  ASSERT_FALSE(enabled);
  EXPECT_THAT(enabled.error().message, ::testing::StartsWith("spawn netsh: "));
}

}  // namespace
}  // namespace tessaline::tunneld::net_testing
