#pragma once
// What the tunnel commands and the tray hold from the start of the program. Until a service has
// answered, every request fails at once with why (the refusal's text, or that the service is
// not running); from then on they go to the client.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tessaline/desktop/tunnel_requests.hpp"

namespace tessaline::desktop {

// Whether a tunnel may be up, as far as this program saw: a connect was asked for, or the last
// state the service told was not "disconnected".
class TunnelWatch {
 public:
  void connect_asked() { may_be_up_ = true; }
  void state_told(std::string_view snapshot_json);
  bool may_be_up() const { return may_be_up_; }

 private:
  std::atomic<bool> may_be_up_{false};
};

class TunneldGate final : public TunnelRequests {
 public:
  explicit TunneldGate(std::shared_ptr<TunnelWatch> watch = std::make_shared<TunnelWatch>());

  // Why requests fail while no client is attached.
  void set_down_text(std::string text);
  // A service answered: requests go to this client from now on.
  void attach(std::shared_ptr<TunnelRequests> client);
  // What holds the pipe does not answer: requests fail at once with this text until the next attach.
  void detach(std::string text);
  std::shared_ptr<TunnelRequests> client() const;

  TunnelReply request(protocol::Request request) override;
  void request_async(protocol::Request request, std::chrono::steady_clock::time_point started,
                     TunnelReplyHandler done) override;

 private:
  // The client, or the error to answer with.
  std::shared_ptr<TunnelRequests> route(const protocol::Request& request, CommandError& refusal);

  const std::shared_ptr<TunnelWatch> watch_;
  mutable std::mutex mutex_;
  std::string down_text_;
  std::shared_ptr<TunnelRequests> client_;
};

}  // namespace tessaline::desktop
