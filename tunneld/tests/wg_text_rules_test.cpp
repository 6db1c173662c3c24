/*
 * Tests two text rules with tables of input and expected output. rewrite_allowed_ips splits the
 * IPv4 default route on AllowedIPs lines and turns every line ending into LF. parse_peer_dump
 * turns the tool's tab-separated dump into PeerStats. Each case prints its input when it fails.
 */
#include <gtest/gtest.h>

#include "wg/allowed_ips.hpp"
#include "wg/peer_dump_parser.hpp"

namespace tessaline::tunneld::wg {
namespace {

TEST(RewriteAllowedIps, SplitsTheIpv4DefaultRouteOnEveryAllowedIpsLine) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"AllowedIPs = 0.0.0.0/0", "AllowedIPs = 0.0.0.0/1, 128.0.0.0/1\n"},
      {"allowedips=0.0.0.0/0,::/0", "allowedips= 0.0.0.0/1, 128.0.0.0/1, ::/0\n"},
      {"  AllowedIPs = 10.0.0.0/8 , 0.0.0.0/0", "  AllowedIPs = 10.0.0.0/8, 0.0.0.0/1, 128.0.0.0/1\n"},
      {"AllowedIPs = 10.0.0.0/8,,0.0.0.0/0", "AllowedIPs = 10.0.0.0/8, , 0.0.0.0/1, 128.0.0.0/1\n"},
      {"AllowedIPs = 0.0.0.0/00", "AllowedIPs = 0.0.0.0/00\n"},
      {"AllowedIPs = ::/0", "AllowedIPs = ::/0\n"},
      {"AllowedIPs=::/0", "AllowedIPs= ::/0\n"},
      {"# AllowedIPs = 0.0.0.0/0", "# AllowedIPs = 0.0.0.0/0\n"},
      {"AllowedIPs 0.0.0.0/0", "AllowedIPs 0.0.0.0/0\n"},
      {"AllowedIPsExtra = 0.0.0.0/0", "AllowedIPsExtra = 0.0.0.0/1, 128.0.0.0/1\n"},
      {"\xE2\x80\x83"
       "AllowedIPs = 0.0.0.0/0\xC2\xA0",
       "\xE2\x80\x83"
       "AllowedIPs = 0.0.0.0/1, 128.0.0.0/1\n"},
      {"", ""},
      {"[Interface]\r\nAllowedIPs = 0.0.0.0/0\r\n[Peer]\r\nAllowedIPs = 0.0.0.0/0",
       "[Interface]\nAllowedIPs = 0.0.0.0/1, 128.0.0.0/1\n[Peer]\nAllowedIPs = 0.0.0.0/1, 128.0.0.0/1\n"},
      {"Key = a\r", "Key = a\r\n"},  // a final CR without LF survives the first pass
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_allowed_ips(c.input), c.expected) << c.input;
}

// A rewritten file passes through again unchanged. The one exception is a lone final CR: "Key =
// a\r" becomes "Key = a\r\n" and only loses the CR on the second pass.
TEST(RewriteAllowedIps, IsStableOnItsOwnOutput) {
  const std::string once = rewrite_allowed_ips("[Peer]\r\nallowedips=0.0.0.0/0,::/0\r\nEndpoint = h:1");
  EXPECT_EQ(rewrite_allowed_ips(once), once);
  EXPECT_EQ(rewrite_allowed_ips(rewrite_allowed_ips("Key = a\r")), "Key = a\n");
}

// The first line is skipped as the interface line. The first later line with at least seven tab
// fields gives handshake (signed), received and sent (unsigned) from fields five to seven. If that
// line has a bad number, the result is nullopt and no later line is tried. A leading '+' and a
// trailing CR are accepted. A lone '+', a leading space, a minus on a counter, or one past the
// 64-bit limits fails.
TEST(ParsePeerDump, ReadsTheFirstPeerLineWithSevenFields) {
  const std::string iface = "PRIVATE\tPUBLIC\t51820\toff\n";
  const struct {
    std::string output;
    std::optional<PeerStats> expected;
  } cases[] = {
      {iface + "peer\t(none)\t1.2.3.4:5\t0.0.0.0/0\t1700000000\t100\t200\toff\n", PeerStats{1700000000, 100, 200}},
      {iface, std::nullopt},
      {"", std::nullopt},
      {iface + "p1\t-\te\ta\t10\t1\t2\toff\np2\t-\te\ta\t20\t3\t4\toff\n", PeerStats{10, 1, 2}},
      {iface + "p\t-\te\ta\t0\t0\t0\toff\n", PeerStats{0, 0, 0}},
      {iface + "p\t-\te\ta\t-5\t1\t2", PeerStats{-5, 1, 2}},
      {iface + "p\t-\te\ta\t+5\t+1\t+2\r\n", PeerStats{5, 1, 2}},
      {iface + "p\t-\te\ta\t5\t-1\t2\n", std::nullopt},
      {iface + "p\t-\te\ta\t5\t1\t-2\n", std::nullopt},
      {iface + "p\t-\te\ta\t+\t1\t2\n", std::nullopt},
      {iface + "p\t-\te\ta\t 5\t1\t2\n", std::nullopt},
      {iface + "p\t-\te\ta\t9223372036854775808\t1\t2\n", std::nullopt},
      {iface + "p\t-\te\ta\t-9223372036854775808\t18446744073709551615\t2\n",
       PeerStats{std::numeric_limits<std::int64_t>::min(), 18446744073709551615ull, 2}},
      {iface + "p\t-\te\ta\t1\t18446744073709551616\t2\n", std::nullopt},
      {iface + "short\t1\t2\t3\t4\t5\n" + "p\t-\te\ta\t7\t8\t9\t-\t-\n", PeerStats{7, 8, 9}},
      {iface + "p\t-\te\ta\t7\tx\t9\n" + "p\t-\te\ta\t7\t8\t9\n", std::nullopt},
      {iface + "p\t\t\t\t3\t4\t5\n", PeerStats{3, 4, 5}},
      {"p\t-\te\ta\t7\t8\t9\n", std::nullopt},  // the first line is the interface line, whatever it holds
  };
  for (const auto& c : cases) EXPECT_EQ(parse_peer_dump(c.output), c.expected) << c.output;
}

}  // namespace
}  // namespace tessaline::tunneld::wg
