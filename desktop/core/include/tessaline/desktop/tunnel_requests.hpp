#pragma once
// What the tunnel commands need of the tunnel-service client.

#include <expected>

#include "tessaline/common/pipe_protocol.hpp"
#include "tessaline/desktop/command_error.hpp"

namespace tessaline::desktop {

class TunnelRequests {
 public:
  virtual ~TunnelRequests() = default;

  // Sends one request and waits for its reply. Blocking; called from worker threads, several at
  // once. A reply "error" and every client failure come back as CommandError::Internal texts
  // ("tunneld: ...", "tunneld response timed out", ...); every other reply is returned unchanged.
  virtual std::expected<protocol::Response, CommandError> request(protocol::Request request) = 0;
};

}  // namespace tessaline::desktop
