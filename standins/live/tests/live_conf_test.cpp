#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live_conf.hpp"

namespace tessaline::standins::live {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Test keys of no tunnel anywhere.
constexpr const char* kPrivate = "4GFHvT3oE5QiH6tNDYJGEvi3iCMqe/X3nvXjvUGeOmw=";
constexpr const char* kPublic = "kNN5Ra/aA+v/P1CIdW24tKNEV/OTMiAGuG/nsT+853g=";
constexpr const char* kPreshared = "nTBBYwcYI+RyTVjIXvXacIFZsmkFwvhAdcT3xHHzyKs=";

std::string interface_lines(const std::string& extra = "") {
  return std::string("[Interface]\nPrivateKey = ") + kPrivate + "\nAddress = 10.70.1.2/32\nDNS = 10.70.1.1\nMTU = 1380\n" +
         extra;
}

// Starts with a blank line, so the [Peer] header follows the interface text on a line of its own.
std::string peer_lines(const std::string& extra = "") {
  return std::string("\n[Peer]\nPublicKey = ") + kPublic + "\nPresharedKey = " + kPreshared +
         "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 172.31.250.1:51820\nPersistentKeepalive = 25\n" + extra;
}

TEST(LiveConf, KeepsOnlyTheWireGuardKeysForSetconf) {
  const auto conf = parse_live_conf(interface_lines("ListenPort = 0\n# a comment\n") + peer_lines(), TunnelFlavor::Standard);
  ASSERT_TRUE(conf) << conf.error();
  EXPECT_EQ(conf->setconf, std::string("[Interface]\nPrivateKey = ") + kPrivate + "\nListenPort = 0\n\n[Peer]\nPublicKey = " +
                               kPublic + "\nPresharedKey = " + kPreshared +
                               "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 172.31.250.1:51820\nPersistentKeepalive = 25\n");
  EXPECT_EQ(conf->addresses, (std::vector<std::string>{"10.70.1.2/32"}));
  EXPECT_EQ(conf->routes, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}));
  EXPECT_EQ(conf->mtu, 1380);
  EXPECT_EQ(conf->endpoint_hosts, (std::vector<std::string>{"172.31.250.1"}));
}

// With the Amnezia flavor the J, S and H keys, H4 as a range, are accepted yet kept out of
// setconf; routes given as halves stay as given, and a bracketed IPv6 endpoint yields its host
// without brackets or port.
TEST(LiveConf, AmneziaKeysAreCheckedAndLeftOut) {
  const std::string amnezia = "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 52\nS2 = 113\nH1 = 1109430401\nH2 = 1452930209\n"
                              "H3 = 1782935702\nH4 = 2040192837-2040192900\n";
  // An AmneziaWG full tunnel often comes as the two halves already.
  const auto conf = parse_live_conf(interface_lines(amnezia) + "\n[Peer]\nPublicKey = " + kPublic +
                                        "\nAllowedIPs = 0.0.0.0/1, 128.0.0.0/1\nEndpoint = [fd00::1]:443\n",
                                    TunnelFlavor::Amnezia);
  ASSERT_TRUE(conf) << conf.error();
  EXPECT_THAT(conf->setconf, Not(HasSubstr("Jc")));
  EXPECT_THAT(conf->setconf, Not(HasSubstr("H4")));
  EXPECT_EQ(conf->routes, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(conf->endpoint_hosts, (std::vector<std::string>{"fd00::1"}));
}

TEST(LiveConf, RefusesWhatTheTunnelMustNotRunOrCannotCarry) {
  const struct {
    std::string text;
    TunnelFlavor flavor;
    const char* error;
  } cases[] = {
      {interface_lines("PostUp = iptables -F\n") + peer_lines(), TunnelFlavor::Standard,
       "line 6: PostUp is not allowed"},
      {interface_lines("preup = rm -rf /\n") + peer_lines(), TunnelFlavor::Amnezia, "line 6: PreUp is not allowed"},
      {interface_lines() + peer_lines("PreDown = x\n"), TunnelFlavor::Standard, "PreDown is not allowed"},
      {interface_lines("PostDown = x\n"), TunnelFlavor::Standard, "PostDown is not allowed"},
      {interface_lines("SaveConfig = true\n"), TunnelFlavor::Standard, "SaveConfig is not allowed"},
      {interface_lines("Table = off\n"), TunnelFlavor::Standard, "Table is not allowed"},
      {interface_lines("Jc = 4\n"), TunnelFlavor::Standard, "line 6: Jc is an AmneziaWG key"},
      {interface_lines("Jc = 500\n"), TunnelFlavor::Amnezia, "Jc is out of range"},
      {interface_lines("Jmin = 80\nJmax = 70\n"), TunnelFlavor::Amnezia, "Jmin is greater than Jmax"},
      {interface_lines("H1 = 5\nH2 = 5\n"), TunnelFlavor::Amnezia, "line 7: H2 repeats another header value"},
      {interface_lines("H1 = 4294967296\n"), TunnelFlavor::Amnezia, "H1 is not a 32-bit value or range"},
      {interface_lines("Colour = blue\n"), TunnelFlavor::Standard, "line 6: unknown key Colour"},
      {interface_lines("just words\n"), TunnelFlavor::Standard, "line 6: not a \"key = value\" line"},
      {interface_lines("[Tunnel]\n"), TunnelFlavor::Standard, "line 6: unknown section"},
      {"PrivateKey = " + std::string(kPrivate) + "\n", TunnelFlavor::Standard, "PrivateKey is outside a section"},
      {interface_lines("PublicKey = " + std::string(kPublic) + "\n"), TunnelFlavor::Standard, "PublicKey belongs to [Peer]"},
      {interface_lines() + peer_lines("ListenPort = 1\n"), TunnelFlavor::Standard, "ListenPort belongs to [Interface]"},
      {interface_lines("ListenPort = 70000\n"), TunnelFlavor::Standard, "ListenPort is not a port number"},
      {interface_lines("MTU = 1400\n"), TunnelFlavor::Standard, "line 6: MTU appears twice"},
      {interface_lines() + peer_lines("AllowedIPs = 10.0.0.0/33\n"), TunnelFlavor::Standard,
       "AllowedIPs is not a list of IP prefixes"},
      {interface_lines() + "\n[Peer]\nPublicKey = " + kPublic + "\nEndpoint = 172.31.250.1\n", TunnelFlavor::Standard,
       "Endpoint is not host:port"},
      {interface_lines() + "\n[Peer]\nAllowedIPs = 10.0.0.0/8\n", TunnelFlavor::Standard, "peer 1 has no PublicKey"},
      {"[Interface]\nAddress = 10.0.0.2/32\n", TunnelFlavor::Standard, "[Interface] has no PrivateKey"},
      {std::string("[Interface]\nPrivateKey = ") + kPrivate + "\n", TunnelFlavor::Standard, "[Interface] has no Address"},
      {"", TunnelFlavor::Standard, "no [Interface] section"},
  };
  for (const auto& c : cases) {
    const auto conf = parse_live_conf(c.text, c.flavor);
    ASSERT_FALSE(conf) << c.text;
    EXPECT_THAT(conf.error(), HasSubstr(c.error)) << c.text;
  }
}

TEST(LiveConf, ABadKeyIsNamedButNeverShown) {
  // One character off: the error must not carry what may be most of a private key.
  std::string wrong = kPrivate;
  // Changing the eleventh character makes the key invalid while keeping most of it, so the check
  // below catches an error that echoes it.
  wrong[10] = '*';
  const auto conf = parse_live_conf("[Interface]\nPrivateKey = " + wrong + "\nAddress = 10.0.0.2/32\n", TunnelFlavor::Standard);
  ASSERT_FALSE(conf);
  EXPECT_EQ(conf.error(), "line 2: PrivateKey is not a valid key");
  EXPECT_THAT(conf.error(), Not(HasSubstr(wrong.substr(0, 10))));
}

TEST(LiveConf, PrefixesAndInterfaceNames) {
  // A bare address gets /32 or /128 and surrounding spaces go; a non-numeric length or a host name
  // gives none.
  EXPECT_EQ(normalize_prefix(" 10.1.2.3 "), "10.1.2.3/32");
  EXPECT_EQ(normalize_prefix("fd00::1"), "fd00::1/128");
  EXPECT_EQ(normalize_prefix("10.0.0.0/8"), "10.0.0.0/8");
  EXPECT_EQ(normalize_prefix("10.0.0.0/x"), std::nullopt);
  EXPECT_EQ(normalize_prefix("example.test/32"), std::nullopt);
  // 15 characters pass and 16 fail; slashes, spaces, colons, ".." and the empty name are refused.
  for (const char* good : {"tokyo-2", "tl1234abcdef567", "a"}) EXPECT_TRUE(is_valid_interface_name(good)) << good;
  for (const char* bad : {"", "tl1234abcdef5678", "a/b", "a b", "..", "x:1"}) EXPECT_FALSE(is_valid_interface_name(bad)) << bad;
}

}  // namespace
}  // namespace tessaline::standins::live
