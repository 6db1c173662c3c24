#pragma once
// The desktop program's shared state, built once by start-up before the window exists.
// Only `auth` ever changes after that, always under `auth_mutex`.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessaline::desktop::api {
class HttpClient;  // the panel HTTP client (desktop/api)
}

namespace tessaline::desktop {

// The signed-in record, in the order it is written to disk.
struct PersistedSession {
  std::string jwt;
  std::int64_t user_id = 0;
  std::string username;
  std::string email;
  std::int64_t issued_at_unix = 0;
  std::uint64_t expires_in = 0;
  bool operator==(const PersistedSession&) const = default;
};

struct AuthState {
  std::optional<PersistedSession> session;  // empty at start
};

struct AppState {
  std::string base_url;   // panel origin, no path, no trailing "/"
  std::string device_id;  // installation id loaded at start-up, never refreshed
  std::shared_ptr<api::HttpClient> client;

  // Held only to copy or replace `auth`; never across a file operation or a request.
  mutable std::mutex auth_mutex;
  AuthState auth;
};

}  // namespace tessaline::desktop
