// WinHTTP verifies the server's certificate: a server whose authority the system does not trust
// is refused while connecting, before any head. The TLS server is `openssl s_server` started on
// the Linux side by scripts/test-windows.sh with the panel tests' certificate; it passes the port
// in TESSALINE_TEST_TLS_PORT (without it the test is skipped). The accepting side is not tested
// here: Wine's chain check does not take a root added to the prefix's stores.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tessaline/platform/http_hop.hpp"

namespace tessaline::platform {
namespace {

struct StatusReader : HttpHopReader {
  std::uint16_t status = 0;
  bool on_head(const HttpHead& head) override {
    status = head.status;
    return true;
  }
  bool on_body(std::string_view) override { return true; }
};

TEST(HttpTls, AnUntrustedCertificateIsRefusedWhileConnecting) {
  const char* port = std::getenv("TESSALINE_TEST_TLS_PORT");
  if (port == nullptr) GTEST_SKIP() << "no TLS server given (TESSALINE_TEST_TLS_PORT)";
  auto session = HttpSession::create(HttpSettings{"TessalineVPN/0.2.45 (Windows)", {}, 32});
  ASSERT_TRUE(session) << session.error().message;
  HttpHopRequest request;
  request.url = std::string("https://127.0.0.1:") + port + "/";
  request.timeout = std::chrono::seconds(20);
  StatusReader reader;
  const auto failure = (*session)->exchange(request, reader);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, HttpHopFailure::Kind::Connect) << failure->message;
  EXPECT_EQ(reader.status, 0);
}

TEST(HttpTls, APrivateAuthorityFileIsRefused) {
  // WinHTTP has no such setting; trusting the system's store silently instead would hide it.
  auto session = HttpSession::create(HttpSettings{"TessalineVPN/0.2.45 (Windows)", "ca.pem", 32});
  ASSERT_FALSE(session);
  EXPECT_NE(session.error().message.find("not supported"), std::string::npos);
}

}  // namespace
}  // namespace tessaline::platform
