// What the system's HTTP and socket error codes mean for a hop: the kind decides the panel
// client's error, the text is what a user reads.
#include "../http_failure.hpp"

#include <winhttp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaline::platform::win {
namespace {

using Kind = HttpHopFailure::Kind;

TEST(HttpFailure, CodesHaveTheirKindAndText) {
  struct Case {
    DWORD code;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {ERROR_WINHTTP_TIMEOUT, Kind::Timeout, "the operation timed out (os error 12002)"},
      // A trickled body that stops: the socket's receive limit.
      {WSAETIMEDOUT, Kind::Timeout, "the operation timed out (os error 10060)"},
      {ERROR_WINHTTP_CANNOT_CONNECT, Kind::Connect, "could not connect to the server (os error 12029)"},
      {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, Kind::Connect, "the TLS handshake failed (os error 12157)"},
      {ERROR_WINHTTP_OPERATION_CANCELLED, Kind::Cancelled, "the operation was cancelled (os error 12017)"},
      {ERROR_WINHTTP_CONNECTION_ERROR, Kind::Other, "the connection with the server was ended (os error 12030)"},
  };
  for (const auto& c : cases) {
    const auto failure = http_hop_failure(c.code);
    EXPECT_EQ(failure.kind, c.kind) << c.code;
    EXPECT_EQ(failure.message, c.message) << c.code;
  }
}

}  // namespace
}  // namespace tessaline::platform::win
