/*
 * Routes tunnel requests through TunneldGate to the client that is currently attached. When none
 * is attached, it refuses them with the text that says why the service is down. attach and detach
 * swap the client under the gate's mutex, and route reads it under the same lock. TunnelWatch
 * notes from the latest state snapshot whether the tunnel may be up.
 */
#include "tessaline/desktop/tunneld_client/service_gate.hpp"

#include "tessaline/desktop/tunneld_client/texts.hpp"

namespace tessaline::desktop {

// Any other start counts as possibly up; e.g. {"state":"connecting",...} gives true, and so does a
// snapshot not written in this form.
void TunnelWatch::state_told(std::string_view snapshot_json) {
  // Our own writer's form: the state comes first.
  may_be_up_ = !snapshot_json.starts_with(R"({"state":"disconnected")");
}

TunneldGate::TunneldGate(std::shared_ptr<TunnelWatch> watch)
    : watch_(std::move(watch)), down_text_(kServiceNotRunningText) {}

void TunneldGate::set_down_text(std::string text) {
  std::lock_guard lock(mutex_);
  down_text_ = std::move(text);
}

void TunneldGate::attach(std::shared_ptr<TunnelRequests> client) {
  std::lock_guard lock(mutex_);
  client_ = std::move(client);
}

void TunneldGate::detach(std::string text) {
  std::lock_guard lock(mutex_);
  client_ = nullptr;
  down_text_ = std::move(text);
}

std::shared_ptr<TunnelRequests> TunneldGate::client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

std::shared_ptr<TunnelRequests> TunneldGate::route(const protocol::Request& request, CommandError& refusal) {
  std::lock_guard lock(mutex_);
  if (!client_) {
    refusal = CommandError::internal(down_text_);
    return nullptr;
  }
  // A Connect is reported to the watch while the lock is held, before the request goes to the
  // client.
  if (std::holds_alternative<protocol::request::Connect>(request)) watch_->connect_asked();
  return client_;
}

TunnelReply TunneldGate::request(protocol::Request request) {
  CommandError refusal = CommandError::internal("");
  // The client is fetched under the lock but used after the lock is released. The shared pointer
  // keeps it alive, so a detach meanwhile does not stop a request that was already routed.
  auto client = route(request, refusal);
  if (!client) return std::unexpected(std::move(refusal));
  return client->request(std::move(request));
}

void TunneldGate::request_async(protocol::Request request, std::chrono::steady_clock::time_point started,
                                TunnelReplyHandler done) {
  CommandError refusal = CommandError::internal("");
  auto client = route(request, refusal);
  if (!client) return done(std::unexpected(std::move(refusal)));
  client->request_async(std::move(request), started, std::move(done));
}

}  // namespace tessaline::desktop
