#pragma once
// What the tunnel commands need of the tunnel-service client.

#include <chrono>
#include <expected>
#include <functional>

#include "tessaline/common/pipe_protocol.hpp"
#include "tessaline/desktop/command_error.hpp"

namespace tessaline::desktop {

using TunnelReply = std::expected<protocol::Response, CommandError>;
using TunnelReplyHandler = std::function<void(TunnelReply)>;

class TunnelRequests {
 public:
  virtual ~TunnelRequests() = default;

  // Sends one request and waits for its reply. Blocking; called from worker threads, several at
  // once. A reply "error" and every client failure come back as CommandError::Internal texts
  // ("tunneld: ...", "tunneld response timed out", ...); every other reply is returned unchanged.
  virtual TunnelReply request(protocol::Request request) = 0;

  // The same without holding the caller: `done` runs exactly once, on one of the client's
  // threads (or at once when the client is gone), with what request() would return. The reply
  // limit counts from `started`, the moment the caller took the request on.
  virtual void request_async(protocol::Request request, std::chrono::steady_clock::time_point started,
                             TunnelReplyHandler done) = 0;
};

}  // namespace tessaline::desktop
