// The pure rules of host routes, DNS forcing and the kill switch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dns/dns_servers.hpp"
#include "killswitch/block_rules.hpp"
#include "killswitch/dns_server_listing.hpp"
#include "killswitch/remote_ranges.hpp"
#include "net/address_text.hpp"
#include "routes/default_gateway.hpp"
#include "routes/host_route_rules.hpp"

namespace tessaline::tunneld {
namespace {

using ::testing::ElementsAre;
using Servers = std::vector<std::string>;

constexpr const char* kHeader =
    "===========================================================================\r\n"
    "IPv4 Route Table\r\n"
    "===========================================================================\r\n"
    "Active Routes:\r\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\r\n";

TEST(FindDefaultGateway, TakesTheFirstDefaultRouteWithANumericGateway) {
  const struct {
    std::string rows;
    std::optional<std::string> gateway;
  } cases[] = {
      {"          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.100     25\r\n", "192.168.1.1"},
      // On-link first: passed over.
      {"          0.0.0.0          0.0.0.0         On-link         10.8.0.2      5\r\n"
       "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.100     25\r\n",
       "192.168.1.1"},
      // The tunnel's half routes first: their mask is not 0.0.0.0.
      {"          0.0.0.0        128.0.0.0         10.8.0.1         10.8.0.2      5\r\n"
       "        128.0.0.0        128.0.0.0         10.8.0.1         10.8.0.2      5\r\n"
       "          0.0.0.0          0.0.0.0         10.0.0.1        10.0.0.20     35\r\n",
       "10.0.0.1"},
      // Several default routes: the first listed wins.
      {"0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.20 35\n0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.100 25\n", "10.0.0.1"},
      // Fields apart by any Unicode white space (here a tab and U+3000).
      {"0.0.0.0\t0.0.0.0\xe3\x80\x80" "172.16.0.1 x\n", "172.16.0.1"},
      {"  None\r\n", std::nullopt},
      {"          0.0.0.0          0.0.0.0          0.0.0.0         10.8.0.2      5\r\n", std::nullopt},
      {"          0.0.0.0          0.0.0.0      192.168.1.1\r\n", std::nullopt},  // fewer than 4 fields
      {"          0.0.0.0          0.0.0.0      192.168.1.999    192.168.1.100     25\r\n", std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(routes::find_default_gateway(kHeader + cases[i].rows), cases[i].gateway) << "case " << i;
  }
  EXPECT_EQ(routes::find_default_gateway(""), std::nullopt);
}

// What an edition of Windows words in its own language in the route listing.
struct Edition {
  std::string on_link;
  std::string default_metric;  // a persistent route's metric when none was given
  std::string active_title = "Active Routes:";
  std::string persistent_title = "Persistent Routes:";
  std::string persistent_header = "  Network Address          Netmask  Gateway Address  Metric";
};

const Edition kEnglish{"On-link", "Default"};
const Edition kJapanese{"\xe3\x83\xaa\xe3\x83\xb3\xe3\x82\xaf\xe4\xb8\x8a", "\xe6\x97\xa2\xe5\xae\x9a",
                        "\xe3\x82\xa2\xe3\x82\xaf\xe3\x83\x86\xe3\x82\xa3\xe3\x83\x96 \xe3\x83\xab\xe3\x83\xbc\xe3\x83\x88:",
                        "\xe5\x9b\xba\xe5\xae\x9a\xe3\x83\xab\xe3\x83\xbc\xe3\x83\x88:",
                        "  \xe3\x83\x8d\xe3\x83\x83\xe3\x83\x88\xe3\x83\xaf\xe3\x83\xbc\xe3\x82\xaf "
                        "\xe3\x82\xa2\xe3\x83\x89\xe3\x83\xac\xe3\x82\xb9          Netmask  "
                        "\xe3\x82\xb2\xe3\x83\xbc\xe3\x83\x88\xe3\x82\xa6\xe3\x82\xa7\xe3\x82\xa4 "
                        "\xe3\x82\xa2\xe3\x83\x89\xe3\x83\xac\xe3\x82\xb9  \xe3\x83\xa1\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf"};
const Edition kGerman{"Auf Verbindung", "Standard", "Aktive Routen:", "St\xc3\xa4ndige Routen:",
                      "  Netzwerkadresse          Netzmaske  Gatewayadresse  Metrik"};
// On-link and the default metric in two words each.
const Edition kFrench{"Sur la liaison", "Par d\xc3\xa9" "faut", "Itin\xc3\xa9raires actifs\xc2\xa0:",
                      "Itin\xc3\xa9raires persistants\xc2\xa0:",
                      "  Adresse r\xc3\xa9seau    Masque r\xc3\xa9seau  Adresse passerelle M\xc3\xa9trique"};
const Edition kRussian{"\xd0\x92 \xd0\xba\xd0\xb0\xd0\xbd\xd0\xb0\xd0\xbb\xd0\xb5",
                       "\xd0\x9f\xd0\xbe \xd1\x83\xd0\xbc\xd0\xbe\xd0\xbb\xd1\x87\xd0\xb0\xd0\xbd\xd0\xb8\xd1\x8e",
                       "\xd0\x90\xd0\xba\xd1\x82\xd0\xb8\xd0\xb2\xd0\xbd\xd1\x8b\xd0\xb5 \xd0\xbc\xd0\xb0\xd1\x80\xd1\x88"
                       "\xd1\x80\xd1\x83\xd1\x82\xd1\x8b:",
                       "\xd0\x9f\xd0\xbe\xd1\x81\xd1\x82\xd0\xbe\xd1\x8f\xd0\xbd\xd0\xbd\xd1\x8b\xd0\xb5 \xd0\xbc\xd0\xb0"
                       "\xd1\x80\xd1\x88\xd1\x80\xd1\x83\xd1\x82\xd1\x8b:",
                       "  \xd0\xa1\xd0\xb5\xd1\x82\xd0\xb5\xd0\xb2\xd0\xbe\xd0\xb9 \xd0\xb0\xd0\xb4\xd1\x80\xd0\xb5\xd1\x81"
                       "            \xd0\x9c\xd0\xb0\xd1\x81\xd0\xba\xd0\xb0    \xd0\x90\xd0\xb4\xd1\x80\xd0\xb5\xd1\x81 "
                       "\xd1\x88\xd0\xbb\xd1\x8e\xd0\xb7\xd0\xb0       \xd0\x9c\xd0\xb5\xd1\x82\xd1\x80\xd0\xb8\xd0\xba\xd0\xb0"};

// Each occurrence of `from` in `text` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The listing as Windows prints it, in the edition's words: its on-link routes, its sections'
// titles and a persistent route's default metric.
std::string windows_listing(const Edition& edition) {
  std::string text =
      "===========================================================================\r\n"
      "Interface List\r\n"
      "  7...00 15 5d 01 02 03 ......Ethernet Adapter\r\n"
      "  1...........................Software Loopback Interface 1\r\n"
      "===========================================================================\r\n"
      "\r\n" +
      std::string(kHeader) +
      "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.100     25\r\n"
      "        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\r\n"
      "        127.0.0.1  255.255.255.255         On-link         127.0.0.1    331\r\n"
      "      192.168.1.0    255.255.255.0         On-link     192.168.1.100    281\r\n"
      "    192.168.1.100  255.255.255.255         On-link     192.168.1.100    281\r\n"
      "    192.168.1.255  255.255.255.255         On-link     192.168.1.100    281\r\n"
      "      203.0.113.5  255.255.255.255      192.168.1.1    192.168.1.100     26\r\n"   // ours: 1 + 25
      "      203.0.113.6  255.255.255.255      192.168.1.1    192.168.1.100     30\r\n"   // metric 5
      "      203.0.113.7  255.255.255.255      192.168.1.1    192.168.1.100      1\r\n"   // no such route
      "      203.0.113.8  255.255.255.255      192.168.1.1    192.168.1.100     26\r\n"   // persistent
      "      203.0.113.9  255.255.255.255      192.168.1.1    192.168.1.100     26\r\n"   // persistent, metric 1
      "===========================================================================\r\n"
      "Persistent Routes:\r\n"
      "  Network Address          Netmask  Gateway Address  Metric\r\n"
      "      203.0.113.8  255.255.255.255      192.168.1.1  Default\r\n"
      "      203.0.113.9  255.255.255.255      192.168.1.1        1\r\n"
      "         10.9.0.0      255.255.0.0          On-link  Default\r\n"
      "===========================================================================\r\n";
  text = replaced(text, "Active Routes:", edition.active_title);
  text = replaced(text, "Persistent Routes:", edition.persistent_title);
  text = replaced(text, "  Network Address          Netmask  Gateway Address  Metric", edition.persistent_header);
  text = replaced(text, "Default", edition.default_metric);
  return replaced(text, "On-link", edition.on_link);
}

// A recorded route is removed at start only when the listing shows it as the service adds it. On
// Windows the listing's metric is the route's plus its interface's (here 25, as the interface's own
// address route at 256 + 25 tells); a listing without such a route shows routes' own metrics. An
// edition that words on-link, the default metric or its sections' titles in its own language, in
// one word or several, is read the same.
TEST(NotALeftover, ReadsTheMetricAsTheListingShowsIt) {
  // The stand-in's listing: no route of the interface's own address, routes' own metrics.
  const std::string own_metrics = std::string(kHeader) +
                                  "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.100     25\r\n"
                                  "      192.168.1.0    255.255.255.0         On-link     192.168.1.100    281\r\n"
                                  "      203.0.113.5  255.255.255.255      192.168.1.1    192.168.1.100      1\r\n"
                                  "      203.0.113.6  255.255.255.255      192.168.1.1    192.168.1.100     26\r\n";
  const std::string not_as_added = "not in the route table as the service adds it";
  const std::string own_network = "on the machine's own network 192.168.1.0/24";
  const std::string persistent = "a persistent route, which the service never adds";
  const struct {
    std::string listing;
    const char* destination;
    std::optional<std::string> left_because;
  } cases[] = {
      {own_metrics, "203.0.113.5", std::nullopt},
      {own_metrics, "203.0.113.6", not_as_added},
  };
  const auto gateway = asio::ip::make_address_v4("192.168.1.1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    const routes::HostRoute route{asio::ip::make_address_v4(c.destination), gateway};
    EXPECT_EQ(routes::not_a_leftover(route, routes::parse_route_rows(c.listing), gateway), c.left_because);
  }
  const struct {
    const char* destination;
    std::optional<std::string> left_because;
  } windows_cases[] = {
      {"203.0.113.5", std::nullopt},
      {"203.0.113.6", not_as_added},
      {"203.0.113.7", not_as_added},
      {"203.0.113.8", persistent},
      {"203.0.113.9", persistent},
      {"192.168.1.50", own_network},
  };
  for (const auto& edition : {kEnglish, kJapanese, kGerman, kFrench, kRussian}) {
    const auto listing = windows_listing(edition);
    for (const auto& c : windows_cases) {
      SCOPED_TRACE(edition.on_link + " / " + edition.default_metric + ": " + c.destination);
      const routes::HostRoute route{asio::ip::make_address_v4(c.destination), gateway};
      EXPECT_EQ(routes::not_a_leftover(route, routes::parse_route_rows(listing), gateway), c.left_because);
    }
  }
}

// Every route of a listing in any edition's words: the active routes with their interfaces and
// metrics, then the persistent ones (an on-link one among them) without.
TEST(ParseRouteRows, ReadsBothSectionsInEveryEdition) {
  using asio::ip::make_address_v4;
  const auto own = make_address_v4("192.168.1.100");
  const auto loopback = make_address_v4("127.0.0.1");
  const auto gw = make_address_v4("192.168.1.1");
  const auto host = make_address_v4("255.255.255.255");
  const auto persistent = std::optional<unsigned>{};
  const std::vector<routes::RouteRow> expected{
      {make_address_v4("0.0.0.0"), make_address_v4("0.0.0.0"), gw, 25, own},
      {make_address_v4("127.0.0.0"), make_address_v4("255.0.0.0"), std::nullopt, 331, loopback},
      {loopback, host, std::nullopt, 331, loopback},
      {make_address_v4("192.168.1.0"), make_address_v4("255.255.255.0"), std::nullopt, 281, own},
      {own, host, std::nullopt, 281, own},
      {make_address_v4("192.168.1.255"), host, std::nullopt, 281, own},
      {make_address_v4("203.0.113.5"), host, gw, 26, own},
      {make_address_v4("203.0.113.6"), host, gw, 30, own},
      {make_address_v4("203.0.113.7"), host, gw, 1, own},
      {make_address_v4("203.0.113.8"), host, gw, 26, own},
      {make_address_v4("203.0.113.9"), host, gw, 26, own},
      {make_address_v4("203.0.113.8"), host, gw, persistent, std::nullopt},
      {make_address_v4("203.0.113.9"), host, gw, persistent, std::nullopt},
      {make_address_v4("10.9.0.0"), make_address_v4("255.255.0.0"), std::nullopt, persistent, std::nullopt},
  };
  for (const auto& edition : {kEnglish, kJapanese, kGerman, kFrench, kRussian}) {
    SCOPED_TRACE(edition.on_link + " / " + edition.default_metric);
    const auto rows = routes::parse_route_rows(windows_listing(edition));
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(rows[i].destination, expected[i].destination);
      EXPECT_EQ(rows[i].mask, expected[i].mask);
      EXPECT_EQ(rows[i].gateway, expected[i].gateway);
      EXPECT_EQ(rows[i].metric, expected[i].metric);
      EXPECT_EQ(rows[i].interface_address, expected[i].interface_address);
    }
  }
}

// The active routes' lines, read from both ends: the interface and metric are the last two fields,
// the gateway everything between the mask and the interface. The persistent routes' lines, read in
// their own section: an address or the edition's words for on-link, then the metric.
TEST(ParseRouteRows, ReadsTheGatewayColumnBetweenTheMaskAndTheInterface) {
  using asio::ip::make_address_v4;
  const auto lan = make_address_v4("192.168.1.0");
  const auto mask = make_address_v4("255.255.255.0");
  const auto own = make_address_v4("192.168.1.100");
  const auto gw = make_address_v4("192.168.1.1");
  enum Section { kActive, kPersistent };
  const struct {
    Section section;
    std::string line;
    std::optional<routes::RouteRow> row;
  } cases[] = {
      {kActive, "192.168.1.0 255.255.255.0 On-link 192.168.1.100 281", routes::RouteRow{lan, mask, std::nullopt, 281, own}},
      {kActive, "192.168.1.0 255.255.255.0 En v\xc3\xadnculo 192.168.1.100 281", routes::RouteRow{lan, mask, std::nullopt, 281, own}},
      {kActive, "192.168.1.0 255.255.255.0 Sur la liaison 192.168.1.100 281", routes::RouteRow{lan, mask, std::nullopt, 281, own}},
      {kActive, "192.168.1.0 255.255.255.0 192.168.1.1 192.168.1.100 26", routes::RouteRow{lan, mask, gw, 26, own}},
      // Not an active route's line: no interface address or no metric at the end, or no interface.
      {kActive, "192.168.1.0 255.255.255.0 On-link Ethernet 281", std::nullopt},
      {kActive, "192.168.1.0 255.255.255.0 On-link 192.168.1.100 high", std::nullopt},
      {kActive, "192.168.1.0 255.255.255.0 Default 1", std::nullopt},
      {kActive, "192.168.1.0 255.255.255.0 192.168.1.1 1", std::nullopt},
      {kActive, "Network Destination        Netmask          Gateway       Interface  Metric", std::nullopt},
      // Persistent routes: an address or on-link in any words, then a metric in any words; no interface.
      {kPersistent, "192.168.1.0 255.255.255.0 192.168.1.1 1", routes::RouteRow{lan, mask, gw, std::nullopt, std::nullopt}},
      {kPersistent, "192.168.1.0 255.255.255.0 192.168.1.1 Default", routes::RouteRow{lan, mask, gw, std::nullopt, std::nullopt}},
      {kPersistent, "192.168.1.0 255.255.255.0 192.168.1.1 Par d\xc3\xa9" "faut", routes::RouteRow{lan, mask, gw, std::nullopt, std::nullopt}},
      {kPersistent, "192.168.1.0 255.255.255.0 On-link 1", routes::RouteRow{lan, mask, std::nullopt, std::nullopt, std::nullopt}},
      {kPersistent, "192.168.1.0 255.255.255.0 Auf Verbindung 1", routes::RouteRow{lan, mask, std::nullopt, std::nullopt, std::nullopt}},
      {kPersistent, "192.168.1.0 255.255.255.0 Sur la liaison Par d\xc3\xa9" "faut", routes::RouteRow{lan, mask, std::nullopt, std::nullopt, std::nullopt}},
      {kPersistent, "192.168.1.0 255.255.255.0 192.168.1.1", std::nullopt},
      {kPersistent, "  Network Address          Netmask  Gateway Address  Metric", std::nullopt},
      {kPersistent, "  None", std::nullopt},
  };
  // Before the line: an active route of another destination, so that the sections are where Windows has them.
  const std::string before_active = std::string(kHeader) + "127.0.0.0 255.0.0.0 On-link 127.0.0.1 331\r\n";
  const std::string before_persistent = before_active +
                                        "===========================================================================\r\n"
                                        "Persistent Routes:\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto rows = routes::parse_route_rows((c.section == kActive ? before_active : before_persistent) + c.line + "\r\n");
    ASSERT_FALSE(rows.empty());
    rows.erase(rows.begin());
    ASSERT_EQ(rows.size(), c.row ? 1u : 0u);
    if (!c.row) continue;
    EXPECT_EQ(rows[0].destination, c.row->destination);
    EXPECT_EQ(rows[0].mask, c.row->mask);
    EXPECT_EQ(rows[0].gateway, c.row->gateway);
    EXPECT_EQ(rows[0].metric, c.row->metric);
    EXPECT_EQ(rows[0].interface_address, c.row->interface_address);
  }
  // A line alone is an active route's, or nothing.
  EXPECT_EQ(routes::parse_route_rows("192.168.1.0 255.255.255.0 192.168.1.1 192.168.1.100 26\r\n").size(), 1u);
  EXPECT_TRUE(routes::parse_route_rows("192.168.1.0 255.255.255.0 Auf Verbindung 1\r\n").empty());
}

TEST(ParseDnsServers, TakesTheFirstUsableDnsLine) {
  const struct {
    const char* conf;
    std::optional<Servers> servers;
  } cases[] = {
      {"[Interface]\nDNS = 192.0.2.1, 192.0.2.2\n", Servers{"192.0.2.1", "192.0.2.2"}},
      {"dns=192.0.2.1,,192.0.2.2", Servers{"192.0.2.1", "192.0.2.2"}},
      {"Dns = 192.0.2.1\n", std::nullopt},
      {"DNS = \nDNS = 192.0.2.9\n", Servers{"192.0.2.9"}},
      {"DNS = , ,\r\nDNS = 192.0.2.1\r\n", Servers{"192.0.2.1"}},
      {"DNS\nDNS = 192.0.2.9\n", std::nullopt},  // no "=": the search ends
      {"DNSServers = 192.0.2.3\n", std::nullopt},  // "Servers = ..." does not begin with "="
      {"  DNS =2001:db8::1 , 192.0.2.1  \n", Servers{"2001:db8::1", "192.0.2.1"}},
      {"[Interface]\nAddress = 10.0.0.2/32\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dns::parse_dns_servers(c.conf), c.servers) << c.conf;
}

TEST(KeepAddressLiterals, OnlyAddressesReachTheTools) {
  const Servers entries{"1.1.1.1",
                        "1.1.1.1'; Remove-Item C:\\ -Recurse; '",
                        "2606:4700:4700::1111",
                        "fe80::1%eth0",
                        "8.8.8",
                        "dns.example",
                        "192.0.2.1 index=1",
                        "name=other",
                        std::string("9.9.9.9\n", 8),
                        "::ffff:192.0.2.1"};
  const auto checked = dns::keep_address_literals(entries);
  EXPECT_THAT(checked.addresses, ElementsAre("1.1.1.1", "2606:4700:4700::1111", "::ffff:192.0.2.1"));
  EXPECT_EQ(checked.rejected.size(), entries.size() - 3);
}

TEST(AddressText, AcceptsOnlyTheStrictForms) {
  const struct {
    const char* text;
    bool ipv4;
    bool ipv6;
  } cases[] = {
      {"192.0.2.1", true, false},      {"0.0.0.0", true, false},         {"255.255.255.255", true, false},
      {"8.8.8", false, false},         {"010.0.0.1", false, false},      {"256.0.0.1", false, false},
      {"1.2.3.4.5", false, false},     {"1.2.3.", false, false},         {" 1.2.3.4", false, false},
      {"0x7f.0.0.1", false, false},    {"2001:db8::1", false, true},     {"::ffff:192.0.2.1", false, true},
      {"fe80::1%eth0", false, false},  {"fe80::1%1", false, false},      {"2001:db8::g", false, false},
      {"::", false, true},             {"1::2::3", false, false},        {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::parse_dotted_ipv4(c.text).has_value(), c.ipv4) << c.text;
    EXPECT_EQ(net::is_ipv6_literal(c.text), c.ipv6) << c.text;
  }
  EXPECT_EQ(net::parse_dotted_ipv4("203.0.113.7"), asio::ip::make_address_v4("203.0.113.7"));
}

TEST(FormatServerList, WritesQuotedEntriesInBrackets) {
  EXPECT_EQ(dns::format_server_list({"192.0.2.1", "2001:db8::1"}), R"(["192.0.2.1", "2001:db8::1"])");
}

TEST(KillSwitchRanges, LeaveOnlyTheEndpointAddressesOut) {
  const std::string all_v6 = "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  const struct {
    std::vector<const char*> open;
    std::string ranges;
  } cases[] = {
      {{"203.0.113.7"}, "0.0.0.0-203.0.113.6,203.0.113.8-255.255.255.255," + all_v6},
      {{"10.0.0.0"}, "0.0.0.0-9.255.255.255,10.0.0.1-255.255.255.255," + all_v6},
      {{"0.0.0.0"}, "0.0.0.1-255.255.255.255," + all_v6},
      {{"255.255.255.255"}, "0.0.0.0-255.255.255.254," + all_v6},
      // An IPv6 endpoint leaves all IPv4 blocked and itself open.
      {{"2001:db8::1"}, "0.0.0.0-255.255.255.255,::-2001:db8::,2001:db8::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {{"::"}, "0.0.0.0-255.255.255.255,::1-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}, "0.0.0.0-255.255.255.255,::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      // A host with several addresses, in any order and repeated: each is left out once.
      {{"2001:db8::1", "192.0.2.9", "192.0.2.7", "192.0.2.9", "192.0.2.8"},
       "0.0.0.0-192.0.2.6,192.0.2.10-255.255.255.255,::-2001:db8::,2001:db8::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {{"10.0.0.1", "10.0.0.3"}, "0.0.0.0-10.0.0.0,10.0.0.2-10.0.0.2,10.0.0.4-255.255.255.255," + all_v6},
      {{}, "0.0.0.0-255.255.255.255," + all_v6},
  };
  for (const auto& c : cases) {
    std::vector<asio::ip::address> open;
    for (const char* text : c.open) open.push_back(asio::ip::make_address(text));
    EXPECT_EQ(killswitch::ranges_except(open), c.ranges) << ::testing::PrintToString(c.open);
  }
}

std::vector<asio::ip::address> addresses(std::vector<const char*> texts) {
  std::vector<asio::ip::address> out;
  for (const char* text : texts) out.push_back(asio::ip::make_address(text));
  return out;
}

// Under one rule name: every other address, then every other protocol and port to the addresses
// left open. A DNS server is open on port 53 (UDP and TCP); an address that is both endpoint and
// DNS server is open on both ports.
TEST(KillSwitchRules, LeaveOpenOnlyTheEndpointsUdpAndDnsToTheServers) {
  using Rules = std::vector<std::vector<std::string>>;
  const std::string all_v6 = "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  const struct {
    killswitch::Opening opening;
    Rules rules;
  } cases[] = {
      {{}, Rules{{}}},
      {{addresses({"203.0.113.7"}), 51820, {}},
       Rules{{"remoteip=0.0.0.0-203.0.113.6,203.0.113.8-255.255.255.255," + all_v6},
             {"protocol=tcp", "remoteip=203.0.113.7"},
             {"protocol=udp", "remoteip=203.0.113.7", "remoteport=0-51819,51821-65535"},
             {"protocol=icmpv4", "remoteip=203.0.113.7"}}},
      // The look-up's moment: only the DNS servers are open.
      {{{}, 51820, addresses({"192.0.2.53", "2001:db8::53"})},
       Rules{{"remoteip=0.0.0.0-192.0.2.52,192.0.2.54-255.255.255.255,::-2001:db8::52,2001:db8::54-"
              "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
             {"protocol=tcp", "remoteip=192.0.2.53,2001:db8::53", "remoteport=0-52,54-65535"},
             {"protocol=udp", "remoteip=192.0.2.53,2001:db8::53", "remoteport=0-52,54-65535"},
             {"protocol=icmpv4", "remoteip=192.0.2.53"},
             {"protocol=icmpv6", "remoteip=2001:db8::53"}}},
      // Endpoint and DNS server at once, one address in both.
      {{addresses({"192.0.2.53", "203.0.113.7"}), 443, addresses({"192.0.2.53", "192.0.2.54"})},
       Rules{{"remoteip=0.0.0.0-192.0.2.52,192.0.2.55-203.0.113.6,203.0.113.8-255.255.255.255," + all_v6},
             {"protocol=tcp", "remoteip=192.0.2.53", "remoteport=0-52,54-65535"},
             {"protocol=udp", "remoteip=192.0.2.53", "remoteport=0-52,54-442,444-65535"},
             {"protocol=tcp", "remoteip=203.0.113.7"},
             {"protocol=udp", "remoteip=203.0.113.7", "remoteport=0-442,444-65535"},
             {"protocol=tcp", "remoteip=192.0.2.54", "remoteport=0-52,54-65535"},
             {"protocol=udp", "remoteip=192.0.2.54", "remoteport=0-52,54-65535"},
             {"protocol=icmpv4", "remoteip=192.0.2.53,203.0.113.7,192.0.2.54"}}},
      // No endpoint port: its UDP is open on every port, DNS server or not.
      {{addresses({"192.0.2.53"}), std::nullopt, addresses({"192.0.2.53"})},
       Rules{{"remoteip=0.0.0.0-192.0.2.52,192.0.2.54-255.255.255.255," + all_v6},
             {"protocol=tcp", "remoteip=192.0.2.53", "remoteport=0-52,54-65535"},
             {"protocol=icmpv4", "remoteip=192.0.2.53"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(killswitch::rule_conditions(c.opening), c.rules) << killswitch::joined(c.opening.endpoint) << " / "
                                                               << killswitch::joined(c.opening.dns_servers);
  }
}

TEST(KillSwitchRules, PortsExceptLeavesOutEachGivenPort) {
  EXPECT_EQ(killswitch::ports_except({51820}), "0-51819,51821-65535");
  EXPECT_EQ(killswitch::ports_except({53, 443}), "0-52,54-442,444-65535");
  EXPECT_EQ(killswitch::ports_except({53, 54}), "0-52,55-65535");
  EXPECT_EQ(killswitch::ports_except({0}), "1-65535");
  EXPECT_EQ(killswitch::ports_except({65535}), "0-65534");
}

// The DNS server query's answer: the tunnels' own adapters, and servers a query cannot reach
// outside the machine, are left out.
TEST(DnsServerListing, KeepsTheUsableServersOfTheMachinesAdapters) {
  const std::string listing =
      "Ethernet\t192.0.2.53\r\n"
      "Ethernet\t2001:db8::53\r\n"
      "Wi-Fi 2\t192.0.2.53\r\n"          // the same server twice: once
      "Tokyo\t10.8.0.1\r\n"              // a tunnel's adapter, in another case
      "tokyo\t10.8.0.2\r\n"
      "Loopback\t127.0.0.1\r\n"
      "Loopback\t::1\r\n"
      "Ethernet\t0.0.0.0\r\n"
      "Ethernet\t224.0.0.251\r\n"
      "Ethernet\t255.255.255.255\r\n"
      "Ethernet\tfec0:0:0:ffff::1%1\r\n"  // not a literal without a zone
      "Ethernet\t::ffff:192.0.2.54\r\n"   // an IPv4-mapped server as its IPv4 address
      "Ethernet\t010.0.0.1\r\n"
      "no tab here 192.0.2.99\r\n"
      "Router\tfe80::1\n";
  EXPECT_THAT(killswitch::read_dns_server_listing(listing, {"tokyo"}),
              ElementsAre(asio::ip::make_address("192.0.2.53"), asio::ip::make_address("2001:db8::53"),
                          asio::ip::make_address("192.0.2.54"), asio::ip::make_address("fe80::1")));
  EXPECT_THAT(killswitch::read_dns_server_listing("", {}), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tessaline::tunneld
