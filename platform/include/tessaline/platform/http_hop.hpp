#pragma once
// One HTTP exchange through the system's HTTP stack (libcurl on Linux, WinHTTP on Windows), with
// no redirect followed: the request goes out, the reply's head is handed over first, then its body
// piece by piece, and the reader may stop after either. What to do with a redirect, how much body
// to take and what a failure means stay with the caller. TLS peers are always verified; no cookie
// or credential is kept or sent on the stack's own initiative.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessaline/common/error.hpp"

namespace tessaline::platform {

struct HttpSettings {
  std::string user_agent;
  // PEM file of the certificate authorities to trust instead of the system's (test builds); empty:
  // the system's store. The Windows stack has no such setting: a non-empty file is refused there.
  std::string ca_file;
  // Idle connections the pool keeps for reuse: at least as many as requests run at once, or each
  // request beyond it opens (and hands shake for) a connection of its own.
  std::size_t pooled_connections = 32;
};

struct HttpHopRequest {
  bool post = false;
  std::string url;  // absolute http or https URL
  // Sent as given (the caller has checked the values); no content type is added by the stack.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;  // the POST body
  std::chrono::milliseconds timeout{20000};          // the whole hop: connect, send, head and body
  std::chrono::milliseconds connect_timeout{8000};   // connecting, TLS handshake included
  bool fresh_connection = false;  // never a pooled connection: a request that must not go out twice
  std::stop_token stop;           // ends the hop early as Cancelled
};

struct HttpHead {
  std::uint16_t status = 0;
  std::optional<std::string> location;
  std::optional<std::string> retry_after;
};

struct HttpHopFailure {
  enum class Kind {
    Connect,    // name resolution, TCP connection or TLS handshake
    Timeout,    // a limit of the hop ran out
    Cancelled,  // the stop token was set
    Other,      // anything after the connection was made: dropped, malformed reply, ...
  };
  Kind kind = Kind::Other;
  std::string message;  // the stack's description; never holds a header value
};

class HttpHopReader {
 public:
  virtual ~HttpHopReader() = default;
  // The final head (informational ones are skipped); false: stop, the body is not read.
  virtual bool on_head(const HttpHead& head) = 0;
  // The next piece of the body; false: stop reading.
  virtual bool on_body(std::string_view piece) = 0;
};

// The program's HTTP session: its connection pool and TLS set-up. Shared by every thread.
class HttpSession {
 public:
  static Result<std::shared_ptr<HttpSession>> create(HttpSettings settings);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Runs one hop to its end; the reader is called on the calling thread. The hop's time limits
  // and its stop hold inside the stack's blocking steps too: the call returns by then. Nothing:
  // the reply was read as far as the reader wanted (its whole body, or up to where the reader
  // stopped); else why it ended. A failure after `on_head` means the body could not be read to
  // its end.
  std::optional<HttpHopFailure> exchange(const HttpHopRequest& request, HttpHopReader& reader) const;

 private:
  struct Impl;
  explicit HttpSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaline::platform
