#pragma once
// State the webview framework hands to commands: AppState from the start, the tunnel-service
// client once its start-up task has registered it. Safe from any thread.

#include <memory>
#include <mutex>

#include "tessaline/desktop/app_state.hpp"
#include "tessaline/desktop/tunnel_requests.hpp"

namespace tessaline::desktop {

class ManagedState {
 public:
  explicit ManagedState(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

  const std::shared_ptr<AppState>& state() const { return state_; }

  // Registers the tunnel-service client. Only the first registration counts; returns whether
  // this one did.
  bool register_tunneld(std::shared_ptr<TunnelRequests> client) {
    std::lock_guard lock(mutex_);
    if (tunneld_ || !client) return false;
    tunneld_ = std::move(client);
    return true;
  }

  // Null until registered; commands that take it are refused until then.
  std::shared_ptr<TunnelRequests> tunneld() const {
    std::lock_guard lock(mutex_);
    return tunneld_;
  }

 private:
  const std::shared_ptr<AppState> state_;
  mutable std::mutex mutex_;
  std::shared_ptr<TunnelRequests> tunneld_;
};

}  // namespace tessaline::desktop
