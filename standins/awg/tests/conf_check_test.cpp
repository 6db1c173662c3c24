// The stand-in tunnel library's configuration check.
#include <gtest/gtest.h>

#include <string>

#include "conf_check.hpp"

namespace tessaline::standins::awg {
namespace {

// A full configuration with every number setting, with H4 at the largest unsigned 32-bit value,
// which must still pass.
const std::string kGood =
    "[Interface]\nPrivateKey = aaaa\nAddress = 10.8.0.2/32\nJc = 4\nJmin = 40\nJmax = 70\nS1 = 0\nS2 = 0\n"
    "H1 = 1\nH2 = 2\nH3 = 3\nH4 = 4294967295\n\n[Peer]\nPublicKey = bbbb\nEndpoint = 203.0.113.7:51820\n"
    "AllowedIPs = 0.0.0.0/1, 128.0.0.0/1\n";

struct Case {
  std::string conf;
  bool good;
};

class ConfCheck : public ::testing::TestWithParam<Case> {};

// Only whether a problem is reported is compared, not its wording.
TEST_P(ConfCheck, RefusesWhatARealLibraryWould) {
  EXPECT_EQ(configuration_problem(GetParam().conf).empty(), GetParam().good) << GetParam().conf;
}

// The cases accept mixed case, CRLF and trailing comments. They refuse a second peer without an
// Endpoint, empty text, no peer, no interface, an empty PrivateKey, a missing PublicKey, a word, a
// negative, a fraction or an overflowing number in a number setting, and a line without '='.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfCheck,
    ::testing::Values(Case{kGood, true},
                      Case{"[interface]\r\nprivatekey=k # c\r\n[PEER]\r\npublickey=p\r\nendpoint=h:1\r\n", true},
                      Case{"[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = p\nEndpoint = h:1\n[Peer]\nPublicKey = q\n", false},
                      Case{"[Interface]\nPrivateKey = k\n", false}, Case{"", false},
                      Case{"[Peer]\nPublicKey = p\nEndpoint = h:1\n", false},
                      Case{"[Interface]\nPrivateKey =\n[Peer]\nPublicKey = p\nEndpoint = h:1\n", false},
                      Case{"[Interface]\nPrivateKey = k\n[Peer]\nEndpoint = h:1\n", false},
                      Case{"[Interface]\nPrivateKey = k\nJc = four\n[Peer]\nPublicKey = p\nEndpoint = h:1\n", false},
                      Case{"[Interface]\nPrivateKey = k\nH1 = -1\n[Peer]\nPublicKey = p\nEndpoint = h:1\n", false},
                      Case{"[Interface]\nPrivateKey = k\nS1 = 1.5\n[Peer]\nPublicKey = p\nEndpoint = h:1\n", false},
                      Case{"[Interface]\nPrivateKey = k\nH4 = 4294967296\n[Peer]\nPublicKey = p\nEndpoint = h:1\n", false},
                      Case{"[Interface]\nPrivateKey = k\nnot a setting\n[Peer]\nPublicKey = p\nEndpoint = h:1\n", false}));

}  // namespace
}  // namespace tessaline::standins::awg
