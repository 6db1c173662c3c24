/*
 * Table tests for three name helpers: tunnel-name cleaning, taking the endpoint host from a config
 * text, and splitting an endpoint into host and port.
 */
#include <gtest/gtest.h>

#include "engine/names.hpp"

namespace tessaline::tunneld {
namespace {

// The cases show the cleaning rules: lowercase, any run of characters outside a-z and 0-9
// collapses to one dash, and dashes at the ends are trimmed. The result is then cut to 15
// characters, which can leave a trailing dash: "abcdefghijklmn-op" becomes "abcdefghijklmn-". An
// empty result becomes "tunnel". A multi-byte UTF-8 character counts as one separator.
TEST(SanitizeTunnelName, FollowsTheCleaningRules) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"Tokyo #2", "tokyo-2"},
      {"Frankfurt am Main (DE)", "frankfurt-am-ma"},
      {"S\xC3\xA3o Paulo", "s-o-paulo"},
      {"abcdefghijklmn-op", "abcdefghijklmn-"},
      {"**  **", "tunnel"},
      {"", "tunnel"},
      {"--a--b--", "a-b"},
      {"\xE6\x9D\xB1\xE4\xBA\xAC", "tunnel"},  // two non-ASCII characters only
      {"a\xF0\x9F\x98\x80"
       "b",
       "a-b"},  // a four-byte character counts once
      {"UPPER_case.9", "upper-case-9"},
      {"0123456789abcdefXYZ", "0123456789abcde"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_tunnel_name(c.input), c.expected) << c.input;
}

TEST(EndpointHost, TakesTheHostOfTheFirstEndpointLine) {
  const struct {
    const char* conf;
    std::optional<std::string> expected;
  } cases[] = {
      {"Endpoint = 203.0.113.7:443", "203.0.113.7"},
      {"endpoint=Gate-1:443", "Gate-1"},
      {"Endpoint = [2001:db8::1]:443", "2001:db8::1"},
      {"Endpoint = 2001:db8::1", "2001:db8::1"},
      {"Endpoint = :443", ""},
      {"Endpoint = ", ""},
      {"Endpoint = [2001:db8::1", "[2001:db8::1"},  // no closing bracket: two colons, whole value
      {"Endpoint = [::1:443", "[::1:443"},
      {"Endpoint = host", "host"},
      {"Endpoint 203.0.113.7\nEndpoint = 198.51.100.1:51820", "198.51.100.1"},
      {"[Peer]\r\n  ENDPOINT = vpn.example:1\r\nEndpoint = other:2\r\n", "vpn.example"},
      {"EndpointX = h:1", "h"},  // only the first eight characters are the key test
      {"[Interface]\nAddress = 10.0.0.2/32\n", std::nullopt},
      {"", std::nullopt},
      {"Endpoin = h:1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_host(c.conf), c.expected) << c.conf;
}

// The host is split off even when the port is rejected. A port is kept only if it is all digits
// and within 1 to 65535, so 0, 65536 and "5x" all give nullopt.
TEST(EndpointParts, ThePortIsReadOnlyWhereItIsANumberInRange) {
  const struct {
    const char* endpoint;
    const char* host;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"vpn.example:51820", "vpn.example", 51820},
      {"[2001:db8::1]:443", "2001:db8::1", 443},
      {"203.0.113.7:65535", "203.0.113.7", 65535},
      {"203.0.113.7:65536", "203.0.113.7", std::nullopt},
      {"203.0.113.7:0", "203.0.113.7", std::nullopt},
      {"203.0.113.7:5x", "203.0.113.7", std::nullopt},
      {"[2001:db8::1]", "2001:db8::1", std::nullopt},
      {"host", "host", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parts = split_endpoint(c.endpoint);
    EXPECT_EQ(parts.host, c.host) << c.endpoint;
    EXPECT_EQ(parts.port, c.port) << c.endpoint;
  }
}

}  // namespace
}  // namespace tessaline::tunneld
