#pragma once
// The one owner of the kill-switch rule. Every task that has a say (the status publisher, a
// set_kill_switch request, a shutdown) only changes the wanted state here; one task applies the
// newest wanted state, one outside step at a time, so requests that arrive meanwhile are merged
// and the rule on the machine always ends as last wanted.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/tunnel_ops.hpp"
#include "tessaline/common/error.hpp"
#include "tessaline/common/pipe_protocol.hpp"

namespace tessaline::tunneld {

struct WantedRule {
  bool enabled = false;  // the kill-switch flag
  protocol::TunnelState state = protocol::TunnelState::Disconnected;
  // The endpoint host of the tunnel being set up; left reachable while connecting.
  std::optional<std::string> endpoint;
  // A shutdown took the rule away; the next connect or set_kill_switch brings it back.
  bool released = false;
};

// Whether the wanted state asks for a block rule.
bool blocks(const WantedRule& wanted);

class KillSwitchOwner {
 public:
  using Change = std::function<void(WantedRule&)>;

  KillSwitchOwner(asio::any_io_executor executor, std::shared_ptr<TunnelOps> ops,
                  std::chrono::milliseconds lookup_limit);

  // Changes the wanted state and returns a ticket to wait on; none once the owner has finished.
  std::optional<std::uint64_t> want(const Change& change);
  // The last change: applied like any other, and no later one is taken.
  std::uint64_t want_last(const Change& change);
  // Waits until the rule has been made from that change or a newer one; the outcome of that step.
  asio::awaitable<Result<void>> settled(std::uint64_t ticket);

  WantedRule wanted() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessaline::tunneld
