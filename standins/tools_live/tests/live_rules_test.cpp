/*
 * Checks each pure live-rule conversion on its own: `ip route` lines into Windows routes and
 * Windows routes back into `ip route` arguments, address listings into a device map, NRPT rules
 * into a resolver file and back into a server list, and firewall rules into an nft script. The
 * route tests share one device map. A refusal is expected either as an empty optional or as an
 * error in the expected.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live_rules.hpp"

namespace tessaline::standins::live_rules {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Maps a device name to its interface address. parse_ip_route reads it forward to fill a route's
// interface from its "dev" word. ip_route_args looks it up backward to find the device that holds
// an on-link route's interface.
const std::map<std::string, std::string> kAddresses{{"tv1c", "172.31.250.2"}, {"tc1", "10.70.1.2"}};

TEST(LiveRoutes, IpRouteLinesBecomeWindowsRoutes) {
  const struct {
    const char* line;
    std::optional<Route> route;
  } cases[] = {
      {"default via 172.31.250.1 dev tv1c", Route{"0.0.0.0", "0.0.0.0", "172.31.250.1", "172.31.250.2", 0}},
      {"172.31.250.0/24 dev tv1c proto kernel scope link src 172.31.250.2",
       Route{"172.31.250.0", "255.255.255.0", "On-link", "172.31.250.2", 0}},
      {"0.0.0.0/1 dev tc1 scope link", Route{"0.0.0.0", "128.0.0.0", "On-link", "10.70.1.2", 0}},
      {"203.0.113.7 via 172.31.250.1 dev tv1c metric 5", Route{"203.0.113.7", "255.255.255.255", "172.31.250.1", "172.31.250.2", 5}},
      {"broadcast 172.31.250.255 dev tv1c", std::nullopt},
      {"fd00::/8 dev tc1", std::nullopt},
      {"", std::nullopt},
  };
  // Streaming the line names the failing input in the message.
  for (const auto& c : cases) EXPECT_EQ(parse_ip_route(c.line, kAddresses), c.route) << c.line;
}

TEST(LiveRoutes, WindowsRoutesBecomeIpRouteArguments) {
  using Args = std::vector<std::string>;
  // A host route with a gateway becomes "/32 via gateway" and passes on its metric of 1; the empty
  // interface does no harm when a gateway is given.
  EXPECT_EQ(ip_route_args({"203.0.113.7", "255.255.255.255", "172.31.250.1", "", 1}, kAddresses),
            (Args{"203.0.113.7/32", "via", "172.31.250.1", "metric", "1"}));
  EXPECT_EQ(ip_route_args({"0.0.0.0", "128.0.0.0", "On-link", "10.70.1.2", 0}, kAddresses),
            (Args{"0.0.0.0/1", "dev", "tc1"}));
  EXPECT_EQ(ip_route_args({"10.0.0.0", "255.0.255.0", "172.31.250.1", "", 0}, kAddresses), std::nullopt);
  EXPECT_EQ(ip_route_args({"10.0.0.0", "255.0.0.0", "On-link", "192.0.2.9", 0}, kAddresses), std::nullopt);
  // A gateway that is not an address is refused instead of reaching the command as extra words.
  EXPECT_EQ(ip_route_args({"10.0.0.0", "255.0.0.0", "gw; reboot", "", 0}, kAddresses), std::nullopt);
}

// In each `ip -o` line, a backslash sits before the lifetimes. Only the device name and the
// address before its "/" are kept.
TEST(LiveRoutes, ParsesAddressListings) {
  const auto parsed = parse_ip_addresses(
      "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever\n"
      "2: tv1c    inet 172.31.250.2/24 brd 172.31.250.255 scope global tv1c\\       valid_lft forever\n");
  EXPECT_EQ(parsed, (std::map<std::string, std::string>{{"lo", "127.0.0.1"}, {"tv1c", "172.31.250.2"}}));
}

TEST(LiveResolver, TheAllNamesRuleMakesTheFileAndItsRemovalRemovesIt) {
  const std::vector<AdapterDns> adapter{{"tokyo", "ipv4", {"10.70.1.1", "10.70.1.53"}}};
  EXPECT_EQ(resolver_file({}, adapter), std::nullopt);
  EXPECT_EQ(resolver_file({{"example.test", "10.0.0.1", "Tessaline:x"}}, adapter), std::nullopt);
  EXPECT_EQ(resolver_file({{".", "10.70.1.1, 10.70.1.2", "Tessaline:tokyo"}}, adapter),
            "# Tessaline: the tunnel's name servers\nnameserver 10.70.1.1\nnameserver 10.70.1.2\nnameserver 10.70.1.53\n");
  // Whatever reached the rule is written only when it is an address.
  EXPECT_EQ(resolver_file({{".", "10.70.1.1\nnameserver 6.6.6.6", "c"}}, {}),
            "# Tessaline: the tunnel's name servers\n");
}

// The machine's DNS servers, as the DNS server query reports them in the namespace.
TEST(LiveResolver, TheResolverFileNamesTheMachinesDnsServers) {
  // Comment, search and options lines are skipped. Spaces around an address are dropped and IPv6
  // counts. A "nameserver" line whose value is not an address is left out.
  EXPECT_THAT(resolver_servers("# from the test\nnameserver 172.31.252.53\nsearch test\nnameserver  2001:db8::53 \n"
                               "nameserver not-an-address\noptions timeout:1\n"),
              ElementsAre("172.31.252.53", "2001:db8::53"));
  EXPECT_THAT(resolver_servers(""), IsEmpty());
}

TEST(LiveFirewall, TheBlockRuleBecomesAnNftTableWithTheEndpointLeftOpen) {
  const auto script = nft_script({{"Tessaline Kill Switch", "out", "block", "yes", "any",
                                   "0.0.0.0-172.31.250.0,172.31.250.2-255.255.255.255,::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "", ""}});
  ASSERT_TRUE(script) << script.error();
  EXPECT_THAT(*script, HasSubstr("delete table inet tessaline_killswitch\n"));
  EXPECT_THAT(*script, HasSubstr("oifname \"lo\" accept\n"));
  EXPECT_THAT(*script, HasSubstr("ip daddr { 0.0.0.0-172.31.250.0, 172.31.250.2-255.255.255.255 } drop\n"));
  EXPECT_THAT(*script, HasSubstr("ip6 daddr { ::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff } drop\n"));

  // No remote addresses means every outbound packet that passes the loopback accept is dropped.
  const auto all = nft_script({{"r", "out", "block", "yes", "any", "", "", ""}});
  ASSERT_TRUE(all);
  EXPECT_THAT(*all, HasSubstr("    drop\n"));

  // No enabled outbound block rule: the table only goes.
  const auto none = nft_script({{"r", "in", "block", "yes", "any", "", "", ""}, {"r", "out", "block", "no", "any", "", "", ""}});
  ASSERT_TRUE(none);
  // Declaring the empty table first gives the delete a table to remove, whether or not one was
  // there.
  EXPECT_EQ(*none, "table inet tessaline_killswitch {}\ndelete table inet tessaline_killswitch\n");

  // Address text that carries nft syntax yields an error instead of a script.
  EXPECT_FALSE(nft_script({{"r", "out", "block", "yes", "any", "10.0.0.1 } accept; drop {", "", ""}}));
}

TEST(LiveFirewall, ARuleOfOneProtocolAndItsPortsBlocksOnlyThose) {
  const struct {
    const char* protocol;
    const char* ports;
    const char* expected;  // empty: refused
  } cases[] = {
      {"udp", "0-51819,51821-65535", "ip daddr { 172.31.250.1 } udp dport { 0-51819, 51821-65535 } drop\n"},
      {"tcp", "", "ip daddr { 172.31.250.1 } meta l4proto tcp drop\n"},
      // A DNS server left open while the endpoint is looked up: every port but 53.
      {"tcp", "0-52,54-65535", "ip daddr { 172.31.250.1 } tcp dport { 0-52, 54-65535 } drop\n"},
      {"udp", "0-52,54-51819,51821-65535", "ip daddr { 172.31.250.1 } udp dport { 0-52, 54-51819, 51821-65535 } drop\n"},
      {"icmpv4", "", "ip daddr { 172.31.250.1 } meta l4proto icmp drop\n"},
      {"", "53", ""},
      {"udp", "53 } accept; drop {", ""},
      {"gre", "", ""},
  };
  for (const auto& c : cases) {
    const auto script = nft_script({{"r", "out", "block", "yes", "any", "172.31.250.1", c.protocol, c.ports}});
    // An empty expected string marks a case that must be refused.
    if (*c.expected == 0) {
      EXPECT_FALSE(script) << c.protocol << " " << c.ports;
    } else {
      ASSERT_TRUE(script) << script.error();
      EXPECT_THAT(*script, HasSubstr(c.expected));
    }
  }
}

}  // namespace
}  // namespace tessaline::standins::live_rules
