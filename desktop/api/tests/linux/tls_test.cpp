/*
 * Checks the panel client's settings and that its platform HTTP session verifies TLS certificates
 * through the exchange interface. A throwaway openssl s_server on a free loopback port serves the
 * test certificates. A client given no CA file must fail while connecting, with no head read. One
 * given the test CA must get status 200, so the two cases differ only in trust.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tessaline/desktop/api/http_client.hpp"
#include "tessaline/platform/http_hop.hpp"

extern char** environ;

namespace tessaline::desktop {
namespace {

TEST(PanelHttpClient, CarriesTheProgramsSettings) {
  const api::HttpClientSettings settings = api::panel_client_settings("0.2.45");
  EXPECT_EQ(settings.user_agent, "TessalineVPN/0.2.45 (Windows)");
  EXPECT_EQ(settings.connect_timeout, std::chrono::seconds(8));
  EXPECT_EQ(settings.total_timeout, std::chrono::seconds(20));
  auto client = api::HttpClient::create(settings);
  ASSERT_TRUE(client) << client.error().message;
}

// The kernel chooses the port when binding to port 0; it is read back and the socket is closed so
// the server can take it.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A TLS server on loopback whose certificate comes from the panel tests' own CA.
class TestTlsServer {
 public:
  TestTlsServer() : port_(free_loopback_port()) {
    const std::string certs = TESSALINE_TEST_CERTS;
    const std::string accept = "127.0.0.1:" + std::to_string(port_);
    const std::string cert = certs + "/server.pem";
    const std::string key = certs + "/server.key";
    const char* argv[] = {"openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert", cert.c_str(),
                          "-key", key.c_str(), nullptr};
    posix_spawnp(&pid_, "openssl", nullptr, nullptr, const_cast<char**>(argv), environ);
    // Polls up to 100 times at 50 ms, about five seconds, until a connect succeeds.
    for (int i = 0; i < 100 && !accepting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~TestTlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  bool accepting() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }
  int port_;
  pid_t pid_ = -1;
};

// Takes whatever comes and remembers the status.
struct StatusReader : platform::HttpHopReader {
  // Stays 0 unless a head arrives, which is how the refused case shows that no reply was read.
  std::uint16_t status = 0;
  bool on_head(const platform::HttpHead& head) override {
    status = head.status;
    // Returning true from both callbacks lets the exchange read the whole reply.
    return true;
  }
  bool on_body(std::string_view) override { return true; }
};

TEST(PanelHttpClient, VerifiesTheServersCertificate) {
  TestTlsServer server;
  const auto fetch = [&](std::string ca_file) {
    api::HttpClientSettings settings = api::panel_client_settings("0.2.45");
    // Each call builds its own client from these settings, so the two fetches share no client.
    settings.ca_file = std::move(ca_file);
    auto client = api::HttpClient::create(settings);
    EXPECT_TRUE(client);
    platform::HttpHopRequest request;
    request.url = server.url();
    StatusReader reader;
    // exchange returns a failure or nothing, and hands the reply's head and body to the reader as
    // they arrive.
    auto failure = (*client)->session().exchange(request, reader);
    return std::make_pair(failure, reader.status);
  };
  // Not signed by a CA the system trusts: refused while connecting.
  const auto [refused, no_status] = fetch("");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, platform::HttpHopFailure::Kind::Connect) << refused->message;
  EXPECT_EQ(no_status, 0);
  // The same server through its own CA: the exchange itself works.
  const auto [failure, status] = fetch(TESSALINE_TEST_CERTS "/ca.pem");
  // The streamed message is evaluated only when the expectation fails, that is, only when failure
  // holds a value.
  EXPECT_FALSE(failure) << failure->message;
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace tessaline::desktop
