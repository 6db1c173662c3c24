#pragma once
// The panel HTTP client: one per process, shared by every panel call through AppState. Copies of
// the shared pointer share one connection pool. TLS peers are always verified. At quit the client
// is stopped: the calls in flight end as cancelled and new ones are refused at once.

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>

#include "tessaline/common/error.hpp"

namespace tessaline::platform {
class HttpSession;
}

namespace tessaline::desktop::api {

// Connections the client keeps for reuse: more than the requests any command runs at once (a
// probe of 256 servers, beside the other commands).
inline constexpr std::size_t kPooledConnections = 288;

struct HttpClientSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds total_timeout{20000};
  std::chrono::milliseconds probe_timeout{5000};
  // PEM file of the certificate authorities to trust instead of the system's (test builds);
  // empty: the system's store.
  std::string ca_file;
};

// "TessalineVPN/<version> (Windows)", 8 s to connect, 20 s per request, 5 s per probe.
HttpClientSettings panel_client_settings(const std::string& version);

class HttpClient {
 public:
  // Fails when the system's HTTP stack or its TLS support cannot be set up.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientSettings& settings() const { return settings_; }
  const platform::HttpSession& session() const { return *session_; }

  // Cancels every call in flight and refuses new ones, for good. Any thread may call it.
  void stop() { stop_.request_stop(); }
  // Set once the client is stopped; each hop watches it beside its call's own token.
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  HttpClient(HttpClientSettings settings, std::shared_ptr<platform::HttpSession> session);

  HttpClientSettings settings_;
  std::shared_ptr<platform::HttpSession> session_;
  std::stop_source stop_;
};

}  // namespace tessaline::desktop::api
