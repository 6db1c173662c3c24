/*
 * Checks the scenario parser and the dump formatter against fixed inputs. The parser table covers
 * empty text, each handshake form, blanks and CRLF around keys and values, exit codes, live mode,
 * namespace and interface. It also checks that unreadable values and unknown keys fall back to
 * defaults. The dump table runs one config through every handshake kind with now_unix at 1000.
 */
#include <gtest/gtest.h>

#include "dump.hpp"
#include "standin_state.hpp"

namespace tessaline::standins {
namespace {

TEST(StandinScenario, ReadsTheKeysATestSets) {
  const struct {
    const char* text;
    Scenario expected;
  } cases[] = {
      {"", Scenario{}},
      {"handshake=none\n", Scenario{Mode::Record, Handshake::None, 0, 0, 0, 0, 0, 0, "", ""}},
      {"handshake = stale\r\nrx=5\ntx=6\n", Scenario{Mode::Record, Handshake::Stale, 0, 5, 6, 0, 0, 0, "", ""}},
      {"handshake=1700000000\n", Scenario{Mode::Record, Handshake::At, 1700000000, 0, 0, 0, 0, 0, "", ""}},
      {"install_exit=1\nuninstall_exit=2\ndump_exit=3\nmode=live\n",
       Scenario{Mode::Live, Handshake::Now, 0, 0, 0, 1, 2, 3, "", ""}},
      {"handshake=soon\nrx=lots\nunknown=1\n", Scenario{}},
      {"mode=live\nnetns=tl-cli-1\ninterface=tl1\n",
       Scenario{Mode::Live, Handshake::Now, 0, 0, 0, 0, 0, 0, "tl-cli-1", "tl1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_scenario(c.text), c.expected) << c.text;
}

TEST(StandinDump, ShapesTheOutputLikeTheRealTool) {
  const std::string conf =
      "[Interface]\nPrivateKey = priv=\nListenPort = 51000\n[Peer]\nPublicKey = pub=\n"
      "Endpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n";
  const struct {
    Handshake handshake;
    std::int64_t at;
    const char* expected_handshake;
  } cases[] = {
      {Handshake::Now, 0, "1000"},
      {Handshake::None, 0, "0"},
      {Handshake::Stale, 0, "800"},
      {Handshake::At, 42, "42"},
  };
  for (const auto& c : cases) {
    Scenario s;
    s.handshake = c.handshake;
    s.handshake_at = c.at;
    s.rx = 7;
    s.tx = 8;
    // The expected text keeps the '=' padding of both keys and shows the blank removed from
    // AllowedIPs.
    EXPECT_EQ(format_dump(s, conf, 1000), std::string("priv=\t(derived)\t51000\toff\n") +
                                              "pub=\t(none)\t192.0.2.1:51820\t0.0.0.0/0,::/0\t" + c.expected_handshake +
                                              "\t7\t8\toff\n");
  }
}

}  // namespace
}  // namespace tessaline::standins
