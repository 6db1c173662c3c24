#pragma once
// The one owner of the kill-switch rule. Every task that has a say (the status publisher, a
// set_kill_switch request, a life-cycle step, a shutdown) only changes the wanted state here; one
// task applies the newest wanted state, one outside step at a time, so requests that arrive
// meanwhile are merged and the rule on the machine always ends as last wanted. A removal gives
// way at once to a newer state that wants the block. A step that failed is tried again, with
// growing pauses, until the machine matches.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/tunnel_ops.hpp"
#include "tessaline/common/error.hpp"
#include "tessaline/common/pipe_protocol.hpp"

namespace tessaline::tunneld {

// A moment in which the status may still say "connected" while the tunnel is removed or
// replaced (a reinstall, a server switch, a shutdown): the rule blocks meanwhile. From any other
// state it only hands over an endpoint given by name before "connecting", so that the rule looks
// it up first.
struct Gap {
  std::uint64_t generation = 0;      // of the request whose step opened it
  std::uint64_t status_version = 0;  // the status cell's version then: a later state change ends it
  // The endpoint ("host:port") of the tunnel being set up, its UDP left open as while connecting.
  std::optional<std::string> endpoint;
};

struct WantedRule {
  bool enabled = false;  // the kill-switch flag
  protocol::TunnelState state = protocol::TunnelState::Disconnected;
  // The endpoint ("host:port") of the tunnel being set up; its UDP left open while connecting.
  std::optional<std::string> endpoint;
  std::optional<Gap> gap;
  // A shutdown took the rule away; the next connect or set_kill_switch brings it back.
  bool released = false;
  // set_kill_switch requests taken so far: a shutdown's release gives way to one taken after it began.
  std::uint64_t flag_requests = 0;
};

// Whether the wanted state asks for a block rule.
bool blocks(const WantedRule& wanted);
// The endpoint whose UDP the block leaves open, if any.
std::optional<std::string> endpoint_to_leave_open(const WantedRule& wanted);

class KillSwitchOwner {
 public:
  using Change = std::function<void(WantedRule&)>;

  KillSwitchOwner(asio::any_io_executor executor, std::shared_ptr<TunnelOps> ops,
                  std::chrono::milliseconds lookup_limit, std::chrono::milliseconds first_retry);

  // Changes the wanted state and returns a ticket to wait on; none once the owner has finished.
  std::optional<std::uint64_t> want(const Change& change);
  // With the flag on and the rule not released: the ticket of the newest wanted state, made from
  // the change when it does not block yet, so a block already asked for is not applied twice.
  // None when no block is wanted, or once the owner has finished.
  std::optional<std::uint64_t> want_block(const Change& change);
  // The last change: applied like any other, and no later one is taken.
  std::uint64_t want_last(const Change& change);
  // Waits until the rule has been made from that change or a newer one; the outcome of that step.
  asio::awaitable<Result<void>> settled(std::uint64_t ticket);
  // The same, waiting no longer than the limit; an error when the step has not ended by then.
  asio::awaitable<Result<void>> settled(std::uint64_t ticket, std::chrono::milliseconds limit);
  // Waits until the rule has been made without error from that change or a newer one (retries
  // included), or until the limit; the outcome of the last step.
  asio::awaitable<Result<void>> matched(std::uint64_t ticket, std::chrono::milliseconds limit);

  WantedRule wanted() const;
  // What the rule's look-up found for the host of the endpoint it leaves open (empty when it
  // found nothing); none for another host, or before that look-up has ended.
  std::optional<std::vector<asio::ip::address>> addresses_found(const std::string& host) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessaline::tunneld
