#pragma once
// One exchange with the panel server over the shared HTTP client: the URL joined to the origin,
// the headers of the call, one send, redirects checked hop by hop, the reply body read up to a
// cap. Nothing is retried, stored or logged. Several exchanges can run side by side.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessaline/common/error.hpp"
#include "tessaline/desktop/api/http_client.hpp"

namespace tessaline::desktop::api {

inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;
inline constexpr int kMaxRedirects = 10;

enum class Method { Get, Post };

struct PanelRequest {
  Method method = Method::Get;
  std::string path;                      // begins with "/"
  std::optional<std::string> json_body;  // sent with Content-Type application/json
  // With a token the call carries Authorization "Bearer <token>" and X-Device-Id.
  std::optional<std::string> token;
  std::string device_id;
  bool result_needed = true;          // false: a 2xx body is not read
  bool unauthorized_is_final = true;  // a 401 ends the call without reading its body
  std::optional<std::chrono::milliseconds> total_timeout;  // instead of the client's
  // The latest end, shared by requests that answer one command: a request that has not ended by
  // then, or not even started, times out.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct PanelReply {
  std::uint16_t status = 0;
  std::string body;  // empty when not needed or not readable
  std::optional<std::string> retry_after;
};

struct SendFailure {
  enum class Kind { Connect, Timeout, Other };
  Kind kind = Kind::Other;
  std::string message;  // the client's description; never holds a header value
};

using SendOutcome = std::expected<PanelReply, SendFailure>;

// The origin without its trailing "/" characters, then the path.
std::string join_url(std::string_view base_url, std::string_view path);

// Each byte but ASCII letters, digits and "-._~" as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

// The lower-case scheme of a URL text, empty when it has none.
std::string url_scheme(std::string_view url);
// An absolute https URL with a host.
bool is_https_url(std::string_view url);

// A header value may hold no control character other than tab.
bool valid_header_value(std::string_view value);

// An https origin, or an http one on a loopback address (demo and test builds).
Result<void> check_panel_origin(std::string_view base_url);

SendOutcome send(const HttpClient& client, std::string_view base_url, const PanelRequest& request);

// Runs the requests side by side, at most `parallel` at a time, on threads of its own. `done` is
// called on the calling thread for each as it ends; when it returns false the others are abandoned
// (the running ones cancelled).
void send_all(const HttpClient& client, std::string_view base_url, std::span<const PanelRequest> requests,
              std::size_t parallel, const std::function<bool(std::size_t, SendOutcome)>& done);

}  // namespace tessaline::desktop::api
