/*
 * Tests apply_dns_override, which rewrites the DNS lines of a configuration's Interface section,
 * and is_dns_server_list, which accepts only comma-separated IPv4 and IPv6 address lists. Each
 * table case states in its label the rule it shows.
 */
#include "dns_override.hpp"

#include <gtest/gtest.h>

namespace tessaline::desktop::commands {
namespace {

TEST(DnsOverride, RewritesTheInterfaceSection) {
  struct Case {
    const char* what;
    const char* conf;
    const char* dns;
    const char* expected;
  };
  // The expected texts show that every non-empty output uses "\n" line ends and ends with one,
  // even when the input used "\r\n" or had no final newline. A new DNS line appears only where an
  // Address line exists, placed just before the next section header, after any blank line.
  const Case cases[] = {
      {"replaced in place", "[Interface]\r\nAddress = 10.0.0.2/32\r\nDNS = 1.1.1.1\r\n\r\n[Peer]\r\nPublicKey = k\r\n", "9.9.9.9",
       "[Interface]\nAddress = 10.0.0.2/32\nDNS = 9.9.9.9\n\n[Peer]\nPublicKey = k\n"},
      {"added before the next section", "[Interface]\nAddress = 10.0.0.2/32\n\n[Peer]\nPublicKey = k", "9.9.9.9",
       "[Interface]\nAddress = 10.0.0.2/32\n\nDNS = 9.9.9.9\n[Peer]\nPublicKey = k\n"},
      {"added at the end", "[Interface]\nAddress = 10.0.0.2/32", "9.9.9.9",
       "[Interface]\nAddress = 10.0.0.2/32\nDNS = 9.9.9.9\n"},
      {"no address, no DNS: none added", "[Interface]\nPrivateKey = x\n[Peer]\n", "9.9.9.9",
       "[Interface]\nPrivateKey = x\n[Peer]\n"},
      {"lower case and indented keys", "[interface]\n  address=10.0.0.2/32\n\tdns=10.0.0.1\n", "9.9.9.9",
       "[interface]\n  address=10.0.0.2/32\nDNS = 9.9.9.9\n"},
      {"DNSSEC counts as a DNS line", "[Interface]\nDNSSEC = yes\n", "9.9.9.9", "[Interface]\nDNS = 9.9.9.9\n"},
      {"DNS under the peer untouched", "[Peer]\nDNS = 1.1.1.1\n", "9.9.9.9", "[Peer]\nDNS = 1.1.1.1\n"},
      {"DNS before any section untouched", "DNS = 1.1.1.1\n[Interface]\n", "9.9.9.9", "DNS = 1.1.1.1\n[Interface]\n"},
      {"two DNS lines become two", "[Interface]\nDNS = 1.1.1.1\nDNS = 8.8.8.8\n", "9.9.9.9",
       "[Interface]\nDNS = 9.9.9.9\nDNS = 9.9.9.9\n"},
      {"header with a trailing blank is another section", "[Interface] \nAddress = 10.0.0.2/32\nDNS = 1.1.1.1\n", "9.9.9.9",
       "[Interface] \nAddress = 10.0.0.2/32\nDNS = 1.1.1.1\n"},
      {"the text is written as given", "[Interface]\nDNS = 1.1.1.1\n", " 9.9.9.9, 1.1.1.1",
       "[Interface]\nDNS =  9.9.9.9, 1.1.1.1\n"},
      {"empty configuration", "", "9.9.9.9", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_dns_override(c.conf, c.dns), c.expected) << c.what;
}

TEST(DnsOverride, OnlyAddressListsAreAccepted) {
  // Spaces around commas are allowed, and IPv6 accepts either letter case, an embedded IPv4 tail
  // and :: at either end.
  for (const char* good : {"9.9.9.9", "9.9.9.9,1.1.1.1", " 9.9.9.9 , 2606:4700:4700::1111", "::1", "::", "1::",
                           "0.0.0.0", "255.255.255.255", "::ffff:192.0.2.1", "1:2:3:4:5:6:7:8", "FE80::1"}) {
    EXPECT_TRUE(is_dns_server_list(good)) << good;
  }
  // Rejected inputs include line breaks and tabs, host names, empty or stray commas, prefixes,
  // zone ids, leading zeros, hex octets and malformed IPv6 groups; the first case shows a line
  // break trying to add a PostUp setting.
  for (const char* bad : {"9.9.9.9\nPostUp = sh -c x", "9.9.9.9\r", "9.9.9.9\t", "dns.example.test", "9.9.9.9,",
                          ",9.9.9.9", "9.9.9.9,,1.1.1.1", "9.9.9.9 1.1.1.1", "300.1.1.1", "", "1.1.1.1/32", "1.1.1",
                          "fe80::1%eth0", "01.1.1.1", "1.1.1.1.1", "0x1.1.1.1", "256.1.1.1", ":::", "1::2::3",
                          ":1::", "1:", "::1.2.3", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7::8", "12345::", "g::1"}) {
    EXPECT_FALSE(is_dns_server_list(bad)) << bad;
  }
}

}  // namespace
}  // namespace tessaline::desktop::commands
