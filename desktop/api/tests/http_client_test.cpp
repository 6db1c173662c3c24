/*
 * Checks the panel HTTP client's settings and that its libcurl handles verify TLS certificates. A
 * throwaway openssl s_server is started on a loopback port with the test certificates. Handles
 * from new_transfer fetch from it once with the default trust and once with the test CA, so the
 * two results differ only in trust and not because of a connection problem.
 */
#include <curl/curl.h>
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
  EXPECT_NE((*client)->new_transfer(), nullptr);
}

// Binding to port 0 lets the kernel pick a free loopback port; it is read back with getsockname
// and the socket is closed, leaving the port for the server to take.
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
    // s_server with -www answers a GET with a status page; the loop then polls up to 100 times at
    // 50 ms, about five seconds, until it accepts connections.
    posix_spawnp(&pid_, "openssl", nullptr, nullptr, const_cast<char**>(argv), environ);
    for (int i = 0; i < 100 && !accepting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~TestTlsServer() {
    // Only a started child, one with a positive pid, is stopped, and waitpid reaps it so no zombie
    // is left.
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
    // A successful connect means the server is listening; the probe connection is closed at once.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }
  int port_;
  pid_t pid_ = -1;
};

TEST(PanelHttpClient, VerifiesTheServersCertificate) {
  TestTlsServer server;
  auto client = api::HttpClient::create(api::panel_client_settings("0.2.45"));
  ASSERT_TRUE(client);
  const auto fetch = [&](const char* ca_file) {
    api::CurlEasy transfer = (*client)->new_transfer();
    curl_easy_setopt(transfer.get(), CURLOPT_URL, server.url().c_str());
    // The write callback throws the body away but claims every byte, so libcurl does not report a
    // write error.
    curl_easy_setopt(transfer.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    if (ca_file != nullptr) curl_easy_setopt(transfer.get(), CURLOPT_CAINFO, ca_file);
    return curl_easy_perform(transfer.get());
  };
  // Not signed by a CA the system trusts: refused.
  EXPECT_EQ(fetch(nullptr), CURLE_PEER_FAILED_VERIFICATION);
  // The same server through its own CA: the transfer itself works.
  EXPECT_EQ(fetch(TESSALINE_TEST_CERTS "/ca.pem"), CURLE_OK);
}

}  // namespace
}  // namespace tessaline::desktop
