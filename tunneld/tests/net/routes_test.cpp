// Host routes against the route stand-in, whose "route delete <ip>" takes every route to the
// address as Windows does.
#include "net_fixture.hpp"
#include "routes/routes.hpp"

namespace tessaline::tunneld::net_testing {
namespace {

using standins::Route;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Route kHome{"0.0.0.0", "0.0.0.0", "192.168.1.1", "192.168.1.100", 25};
// A machine on its LAN, with a link-local network, a route of the user's and a tunnel's halves.
const std::vector<Route> kMachine{
    kHome,
    {"0.0.0.0", "128.0.0.0", "On-link", "10.8.0.2", 5},
    {"128.0.0.0", "128.0.0.0", "On-link", "10.8.0.2", 5},
    {"169.254.0.0", "255.255.0.0", "On-link", "169.254.7.1", 281},
    {"192.168.1.0", "255.255.255.0", "On-link", "192.168.1.100", 281},
    {"192.168.1.100", "255.255.255.255", "On-link", "192.168.1.100", 281},
    {"192.168.1.255", "255.255.255.255", "On-link", "192.168.1.100", 281},
    {"198.51.100.7", "255.255.255.255", "192.168.1.254", "192.168.1.100", 5},
};
const auto kEndpoint = asio::ip::make_address_v4("192.0.2.10");

class HostRoutes : public NetTest {};

// Whatever the address, the machine's routes are as they were once the service has removed
// what it added: it removes only its own route, matched by destination, mask and gateway.
TEST_F(HostRoutes, OnlyTheRouteAddedIsRemovedAndTheMachinesOwnRoutesStay) {
  enum class Outcome { Added, Skipped, LeftAlone, Refused };
  struct Case {
    std::string address;
    Outcome outcome;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"192.0.2.10", Outcome::Added, ""},
      {"192.168.2.1", Outcome::Added, ""},  // next to the LAN, not on it
      {"10.8.0.9", Outcome::Added, ""},     // the tunnel's halves are no network of the machine's
      {"192.168.1.0", Outcome::Skipped, "on the machine's own network 192.168.1.0/24"},
      {"192.168.1.100", Outcome::Skipped, "on the machine's own network 192.168.1.0/24"},
      {"192.168.1.255", Outcome::Skipped, "on the machine's own network 192.168.1.0/24"},
      {"192.168.1.77", Outcome::Skipped, "on the machine's own network 192.168.1.0/24"},
      {"169.254.0.0", Outcome::Skipped, "on the machine's own network 169.254.0.0/16"},
      {"192.168.1.1", Outcome::Skipped, "the default gateway itself"},
      {"127.0.0.1", Outcome::Skipped, "a loopback address"},
      {"198.51.100.7", Outcome::LeftAlone, ""},
      {"0.0.0.0", Outcome::Refused, "the unspecified address"},
      {"224.0.0.251", Outcome::Refused, "a multicast address"},
      {"255.255.255.255", Outcome::Refused, "the broadcast address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Resetting the call log and the table for each case keeps an earlier case's calls and routes
    // out of this case's checks.
    fs::remove(standin_dir() / "calls.log");
    standins::write_routes(standin_dir(), kMachine);
    const auto address = asio::ip::make_address_v4(c.address);
    // The result is either an error or an optional route, which is empty when no route was needed.
    const auto added = run(routes::add_endpoint_route(address, tool_options()));
    if (c.outcome == Outcome::Refused) {
      ASSERT_FALSE(added);
      EXPECT_TRUE(added.error().refused);
      EXPECT_EQ(added.error().message, c.address + " cannot be routed outside the tunnel: it is " + c.reason);
      // Refusal is decided from the address alone, so not even route print runs.
      EXPECT_THAT(calls(), IsEmpty());
      continue;
    }
    ASSERT_TRUE(added);
    const auto skipped = log.containing("skipped endpoint_ip=" + c.address + " reason");
    if (c.outcome == Outcome::Skipped) {
      EXPECT_THAT(skipped, ElementsAre(" WARN tessaline_tunneld::wg: endpoint needs no host route; route step skipped "
                                       "endpoint_ip=" + c.address + " reason=\"" + c.reason + "\""));
    } else {
      EXPECT_THAT(skipped, IsEmpty());
    }
    if (c.outcome != Outcome::Added) {
      EXPECT_EQ(*added, std::nullopt);
      EXPECT_THAT(standins::read_routes(standin_dir()), ::testing::ContainerEq(kMachine));
      // No "adding ... exception" log line appears, because nothing was added for this address.
      EXPECT_THAT(log.containing("exception endpoint_ip=" + c.address + " gw"), IsEmpty());
      continue;
    }
    // The gateway is kHome's, read from the route print output.
    ASSERT_EQ(*added, (routes::HostRoute{address, asio::ip::make_address_v4("192.168.1.1")}));
    EXPECT_THAT(calls(), ElementsAre(Call{"route", "print", "-4"},
                                     Call{"route", "add", c.address, "mask", "255.255.255.255", "192.168.1.1",
                                          "metric", "1"}));
    // The outer * unwraps the success and the inner * unwraps the route.
    run(routes::remove_endpoint_route(**added, tool_options()));
    // The delete names the mask and gateway, so only the route matching all three is removed,
    // whereas a bare delete would take every route to the address.
    EXPECT_EQ(calls().back(),
              (Call{"route", "delete", c.address, "mask", "255.255.255.255", "192.168.1.1"}));
    EXPECT_THAT(standins::read_routes(standin_dir()), ::testing::ContainerEq(kMachine));
  }
}

TEST_F(HostRoutes, AddedRouteAndItsLogLines) {
  standins::write_routes(standin_dir(), {kHome});
  const auto added = run(routes::add_endpoint_route(kEndpoint, tool_options()));
  ASSERT_TRUE(added && *added);
  EXPECT_THAT(standins::read_routes(standin_dir()),
              ElementsAre(kHome, Route{"192.0.2.10", "255.255.255.255", "192.168.1.1", "192.168.1.100", 1}));
  run(routes::remove_endpoint_route(**added, tool_options()));
  EXPECT_THAT(standins::read_routes(standin_dir()), ElementsAre(kHome));
  EXPECT_THAT(log.containing("endpoint exception"),
              ElementsAre(" INFO tessaline_tunneld::wg: adding /32 endpoint exception endpoint_ip=192.0.2.10 "
                          "gw=192.168.1.1",
                          " INFO tessaline_tunneld::wg: removing /32 endpoint exception endpoint_ip=192.0.2.10 "
                          "gw=192.168.1.1"));
}

// A route of the user's to the same address, through another gateway, outlives ours.
TEST_F(HostRoutes, RemovingOurRouteLeavesAnotherRouteToTheSameAddress) {
  const Route users{"192.0.2.10", "255.255.255.255", "192.168.1.254", "192.168.1.100", 5};
  standins::write_routes(standin_dir(), {kHome});
  const auto added = run(routes::add_endpoint_route(kEndpoint, tool_options()));
  ASSERT_TRUE(added && *added);
  auto now = standins::read_routes(standin_dir());
  now.push_back(users);
  standins::write_routes(standin_dir(), now);
  run(routes::remove_endpoint_route(**added, tool_options()));
  EXPECT_THAT(standins::read_routes(standin_dir()), ElementsAre(kHome, users));
}

TEST_F(HostRoutes, WithoutADefaultGatewayNothingIsChanged) {
  // Only the tunnel's half routes and an On-link default route: no gateway to anchor the route to.
  const std::vector<Route> table{{"0.0.0.0", "0.0.0.0", "On-link", "10.8.0.2", 5},
                                 {"0.0.0.0", "128.0.0.0", "10.8.0.1", "10.8.0.2", 5}};
  standins::write_routes(standin_dir(), table);
  const auto added = run(routes::add_endpoint_route(kEndpoint, tool_options()));
  ASSERT_FALSE(added);
  // A missing gateway is a failure but not a refusal, and it is reported after route print, which
  // is the only call made.
  EXPECT_FALSE(added.error().refused);
  EXPECT_EQ(added.error().message, "no IPv4 default gateway to anchor endpoint route");
  EXPECT_THAT(calls(), ElementsAre(Call{"route", "print", "-4"}));
  EXPECT_THAT(standins::read_routes(standin_dir()), ::testing::ContainerEq(table));
}

TEST_F(HostRoutes, AFailedAddIsReportedAndLeavesTheTableAlone) {
  standins::write_routes(standin_dir(), {kHome});
  scenario("route_add_exit=1\n");
  const auto added = run(routes::add_endpoint_route(kEndpoint, tool_options()));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message, "route add exit exit code: 1");
  // The adding line is logged exactly once, before route add runs, even though the add then fails.
  EXPECT_EQ(log.containing("adding /32 endpoint exception").size(), 1u);
  EXPECT_THAT(standins::read_routes(standin_dir()), ElementsAre(kHome));
}

TEST_F(HostRoutes, RemovingARouteThatIsGoneIsQuiet) {
  standins::write_routes(standin_dir(), {kHome});
  // The delete is still issued and run() returns without an exception, even though no such route
  // exists.
  run(routes::remove_endpoint_route({kEndpoint, asio::ip::make_address_v4("192.168.1.1")}, tool_options()));
  EXPECT_THAT(calls(), ElementsAre(Call{"route", "delete", "192.0.2.10", "mask", "255.255.255.255", "192.168.1.1"}));
  EXPECT_THAT(standins::read_routes(standin_dir()), ElementsAre(kHome));
}

TEST(ResolveIpv4, LiteralsAsTheyAreAndIpv4Only) {
  // Canned lookups: v6only.test resolves to an IPv6 address only, both.test resolves to IPv6 then
  // IPv4, and any other name resolves to nothing.
  net::NameLookups lookups(2, [](const std::string& host) {
    std::vector<asio::ip::address> found;
    if (host == "v6only.test") found.push_back(asio::ip::make_address("2001:db8::5"));
    if (host == "both.test") found = {asio::ip::make_address("2001:db8::5"), asio::ip::make_address("192.0.2.5")};
    return found;
  });
  const auto v4 = [](const char* text) { return std::optional(asio::ip::make_address_v4(text)); };
  // IPv4-mapped IPv6 literals, in either case of hex, give their IPv4 address. A plain IPv6
  // literal, or a name with no IPv4 answer, gives nullopt. For both.test, the IPv4 address is
  // taken past the IPv6 one.
  const std::vector<std::pair<std::string, std::optional<asio::ip::address_v4>>> cases{
      {"192.0.2.7", v4("192.0.2.7")},
      {"2001:db8::1", std::nullopt},
      {"::ffff:192.0.2.10", v4("192.0.2.10")},
      {"::FFFF:c000:20a", v4("192.0.2.10")},
      {"v6only.test", std::nullopt},
      {"both.test", v4("192.0.2.5")},
      {"unknown.test", std::nullopt},
  };
  for (const auto& [host, expected] : cases) {
    EXPECT_EQ(run(routes::resolve_ipv4(host, lookups)), expected) << host;
  }
  // Without a lookups argument, resolve_ipv4 resolves localhost to 127.0.0.1.
  EXPECT_EQ(run(routes::resolve_ipv4("localhost")), v4("127.0.0.1"));
}

}  // namespace
}  // namespace tessaline::tunneld::net_testing
