#pragma once
// The desktop program's handle on the tunnel service: a bounded request queue, one request-id
// counter for the life of the process, and one connection task that keeps the pipe open,
// writes the requests, completes their replies and relays the service's events to the page.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "tessaline/common/pipe_protocol.hpp"
#include "tessaline/desktop/command_error.hpp"
#include "tessaline/desktop/invoke.hpp"
#include "tessaline/desktop/tunnel_requests.hpp"
#include "tessaline/desktop/tunneld_client/pipe_connection.hpp"

namespace tessaline::desktop {

struct TunneldClientTimings {
  // Counted from the moment the caller took the request on (the call, or the command's
  // dispatch), so the wait for a place in the queue counts too.
  std::chrono::milliseconds reply_wait{10'000};
  std::chrono::milliseconds reopen_delay{1'000};
};

inline constexpr std::size_t kTunneldQueueCapacity = 32;

// How a hello went. Only Unanswered (written on a connection that stayed open, and no reply
// within the limit) tells of a holder of the pipe that is not the service: the service closes a
// client it has no place for (Dropped), and a pipe that could not be opened or stayed busy never
// saw the hello (Unsent).
enum class Greeting { Answered, Dropped, Unanswered, Unsent, ClientGone };

class TunneldClient final : public TunnelRequests {
 public:
  // Creates the queue and the counter (first id 1) and starts the connection task.
  static TunneldClient start(PipeOpener open_pipe, std::shared_ptr<EventEmitter> events,
                             TunneldClientTimings timings = {});

  // Copies share the queue and the counter. The connection task ends with the last copy.
  TunneldClient(const TunneldClient&) = default;
  TunneldClient& operator=(const TunneldClient&) = default;

  // A service has come up: a connection that is down is opened again now, not at its next try.
  void reopen_now();

  // The pipe could not be opened at the last try (a busy pipe still counts as a service there).
  bool service_gone() const;

  // A hello, told only how it went; the limit counts from `started`.
  void greet(std::chrono::steady_clock::time_point started, std::function<void(Greeting)> done);

  TunnelReply request(protocol::Request request) override;
  void request_async(protocol::Request request, std::chrono::steady_clock::time_point started,
                     TunnelReplyHandler done) override;

  struct Shared;

 private:
  explicit TunneldClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace tessaline::desktop
