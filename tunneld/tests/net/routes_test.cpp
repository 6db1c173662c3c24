// Host routes against the route stand-in.
#include "net_fixture.hpp"
#include "routes/routes.hpp"

namespace tessaline::tunneld::net_testing {
namespace {

using standins::Route;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Route kOnLink{"0.0.0.0", "0.0.0.0", "On-link", "10.8.0.2", 5};
const Route kHome{"0.0.0.0", "0.0.0.0", "192.168.1.1", "192.168.1.100", 25};
const auto kEndpoint = asio::ip::make_address_v4("192.0.2.10");

class HostRoutes : public NetTest {};

TEST_F(HostRoutes, AddsAHostRouteThroughTheListedGatewayAndRemovesIt) {
  standins::write_routes(standin_dir(), {kOnLink, kHome});
  ASSERT_TRUE(run(routes::add_endpoint_route(kEndpoint, tool_options())));
  EXPECT_THAT(calls(), ElementsAre(Call{"route", "print", "-4", "0.0.0.0"}, Call{"route", "delete", "192.0.2.10"},
                                   Call{"route", "add", "192.0.2.10", "mask", "255.255.255.255", "192.168.1.1",
                                        "metric", "1"}));
  EXPECT_THAT(standins::read_routes(standin_dir()),
              ElementsAre(kOnLink, kHome, Route{"192.0.2.10", "255.255.255.255", "192.168.1.1", "192.168.1.100", 1}));
  EXPECT_THAT(log.containing("endpoint exception"),
              ElementsAre(" INFO tessaline_tunneld::wg: adding /32 endpoint exception endpoint_ip=192.0.2.10 "
                          "gw=192.168.1.1"));

  run(routes::remove_endpoint_route(kEndpoint, tool_options()));
  EXPECT_THAT(standins::read_routes(standin_dir()), ElementsAre(kOnLink, kHome));
  EXPECT_EQ(calls().back(), (Call{"route", "delete", "192.0.2.10"}));
  EXPECT_EQ(log.containing("removing /32").size(), 1u);
}

TEST_F(HostRoutes, WithoutADefaultGatewayNothingIsChanged) {
  // Only the tunnel's half routes and an On-link default route: no gateway to anchor the route to.
  standins::write_routes(standin_dir(), {kOnLink, {"0.0.0.0", "128.0.0.0", "10.8.0.1", "10.8.0.2", 5}});
  const auto added = run(routes::add_endpoint_route(kEndpoint, tool_options()));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message, "no IPv4 default gateway to anchor endpoint route");
  EXPECT_THAT(calls(), ElementsAre(Call{"route", "print", "-4", "0.0.0.0"}));
  EXPECT_THAT(log.containing("endpoint exception"), IsEmpty());
}

TEST_F(HostRoutes, AFailedAddIsReportedAndLeavesTheTableAlone) {
  standins::write_routes(standin_dir(), {kHome});
  scenario("route_add_exit=1\n");
  const auto added = run(routes::add_endpoint_route(kEndpoint, tool_options()));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message, "route add exit exit code: 1");
  EXPECT_EQ(log.containing("adding /32 endpoint exception").size(), 1u);
  EXPECT_THAT(standins::read_routes(standin_dir()), ElementsAre(kHome));
}

// The delete that comes before the add would take these addresses' routes with it: for 0.0.0.0
// the machine's default route, for the gateway the route to the gateway itself.
TEST_F(HostRoutes, AddressesThatMustNeverBeRoutedAroundTheTunnelAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::string address;
    std::string reason;
    bool lists_routes;  // the gateway is known only from the listing
  };
  const std::vector<Case> cases{
      {"0.0.0.0", "the unspecified address", false},
      {"127.0.0.1", "a loopback address", false},
      {"127.255.0.9", "a loopback address", false},
      {"224.0.0.251", "a multicast address", false},
      {"239.255.255.250", "a multicast address", false},
      {"255.255.255.255", "the broadcast address", false},
      {"192.168.1.1", "the default gateway itself", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    fs::remove(standin_dir() / "calls.log");
    standins::write_routes(standin_dir(), {kOnLink, kHome});
    const auto added = run(routes::add_endpoint_route(asio::ip::make_address_v4(c.address), tool_options()));
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().refused);
    EXPECT_EQ(added.error().message, c.address + " cannot be routed outside the tunnel: it is " + c.reason);
    const std::vector<Call> expected =
        c.lists_routes ? std::vector<Call>{Call{"route", "print", "-4", "0.0.0.0"}} : std::vector<Call>{};
    EXPECT_EQ(calls(), expected);
    EXPECT_THAT(standins::read_routes(standin_dir()), ElementsAre(kOnLink, kHome));
  }
  EXPECT_THAT(log.containing("endpoint exception"), IsEmpty());

  // Any other address keeps the delete before the add, next to the gateway too.
  for (const char* address : {"192.168.1.2", "1.0.0.1", "223.255.255.254", "10.0.0.0"}) {
    SCOPED_TRACE(address);
    fs::remove(standin_dir() / "calls.log");
    ASSERT_TRUE(run(routes::add_endpoint_route(asio::ip::make_address_v4(address), tool_options())));
    EXPECT_THAT(calls(), ElementsAre(Call{"route", "print", "-4", "0.0.0.0"}, Call{"route", "delete", address},
                                     Call{"route", "add", address, "mask", "255.255.255.255", "192.168.1.1", "metric",
                                          "1"}));
  }
}

TEST_F(HostRoutes, RemovingAnAddressWithoutARouteIsQuiet) {
  standins::write_routes(standin_dir(), {kHome});
  run(routes::remove_endpoint_route(kEndpoint, tool_options()));
  EXPECT_THAT(calls(), ElementsAre(Call{"route", "delete", "192.0.2.10"}));
  EXPECT_THAT(standins::read_routes(standin_dir()), ElementsAre(kHome));
}

TEST(ResolveIpv4, LiteralsAsTheyAreAndNoIpv6) {
  EXPECT_EQ(run(routes::resolve_ipv4("192.0.2.7")), asio::ip::make_address_v4("192.0.2.7"));
  EXPECT_EQ(run(routes::resolve_ipv4("2001:db8::1")), std::nullopt);
  EXPECT_EQ(run(routes::resolve_ipv4("localhost")), asio::ip::make_address_v4("127.0.0.1"));
}

}  // namespace
}  // namespace tessaline::tunneld::net_testing
