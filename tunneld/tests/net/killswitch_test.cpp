// The kill-switch rule against the netsh stand-in.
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
  ASSERT_TRUE(run(killswitch::enable_kill_switch(std::nullopt, tool_options())));
  ASSERT_TRUE(run(killswitch::enable_kill_switch(std::nullopt, tool_options())));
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

TEST_F(KillSwitch, WhileATunnelIsSetUpItsEndpointStaysReachable) {
  ASSERT_TRUE(run(killswitch::enable_kill_switch(asio::ip::make_address_v4("203.0.113.7"), tool_options())));
  const std::string ranges =
      "0.0.0.0-203.0.113.6,203.0.113.8-255.255.255.255,::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  Call add = kAdd;
  add.push_back("remoteip=" + ranges);
  EXPECT_THAT(calls(), ElementsAre(kDelete, add));
  EXPECT_THAT(standins::read_firewall_rules(standin_dir()),
              ElementsAre(FirewallRule{"Tessaline-KillSwitch", "out", "block", "yes", "any", ranges}));
}

TEST_F(KillSwitch, AFailedAdditionIsReported) {
  scenario("firewall_add_exit=1\n");
  const auto enabled = run(killswitch::enable_kill_switch(std::nullopt, tool_options()));
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message, "netsh add rule failed: exit exit code: 1");
}

TEST_F(KillSwitch, AHungAdditionIsEndedAtItsTimeLimit) {
  scenario("netsh_delay_ms=30000\n");
  const auto enabled = run(killswitch::enable_kill_switch(std::nullopt, {.install_dir = kBinDir, .limit = 300ms}));
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message, "netsh add rule failed: timed out after 300 ms");
}

TEST_F(KillSwitch, AMissingToolIsASpawnError) {
  const auto enabled = run(killswitch::enable_kill_switch(std::nullopt, {.install_dir = root_}));
  ASSERT_FALSE(enabled);
  EXPECT_THAT(enabled.error().message, ::testing::StartsWith("spawn netsh: "));
}

}  // namespace
}  // namespace tessaline::tunneld::net_testing
