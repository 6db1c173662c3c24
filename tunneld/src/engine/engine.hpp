#pragma once
// The engine: the one shared handle every session works on. It owns the one tunnel the service
// manages, keeps its status in a latest-value cell, broadcasts every status change and traffic
// sample to all sessions, and carries out requests.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "engine/broadcast.hpp"
#include "engine/status_cell.hpp"
#include "engine/timings.hpp"
#include "engine/tunnel_ops.hpp"
#include "tessaline/common/pipe_protocol.hpp"

namespace tessaline::tunneld {

inline constexpr std::size_t kEventCapacity = 64;
inline constexpr std::string_view kShuttingDownText = "the tunnel service is shutting down";

using EventBroadcast = Broadcast<protocol::Event>;
using EventReceiver = EventBroadcast::Receiver;

struct ActiveTunnel {
  std::string name;
  protocol::Flavor flavor = protocol::Flavor::Standard;
  // Host routes this tunnel added, removed exactly as added.
  std::optional<routes::HostRoute> endpoint_route;
  std::optional<routes::HostRoute> panel_route;
  // The configuration's endpoint ("host:port"), whose UDP the kill switch leaves open while connecting.
  std::optional<std::string> endpoint;
};

// A cheap handle; every copy refers to the same engine.
class Engine {
 public:
  // Creates the engine and starts the status publisher, the traffic sampler and the start-up
  // removal of the kill-switch rule and the name-resolution rules, waiting for none of them.
  // `ops` does the outside work; the service passes the real tunnel modules (system/).
  static Engine create(const asio::any_io_executor& executor, std::shared_ptr<TunnelOps> ops, Timings timings);
  // An engine without outside tools: requests are answered, but no tunnel can be installed.
  static Engine create(const asio::any_io_executor& executor);

  // Carries out one request; never fails as such.
  asio::awaitable<protocol::Response> handle_request(protocol::Request request) const;

  protocol::StatusSnapshot status() const;
  // Writes a snapshot as the newest request's own write.
  void set_status(protocol::StatusSnapshot snapshot) const;
  const StatusCell& status_cell() const;

  // A receiver of every event broadcast from now on; its waits resume on the executor.
  EventReceiver subscribe(const asio::any_io_executor& executor) const;
  const EventBroadcast& events() const;

  // Takes the tunnel down and removes its routes and the kill-switch rule; waits until done.
  asio::awaitable<void> shutdown() const;

  // The end of the process: from now on no connect is accepted and none queued is run; the tunnel
  // is taken down as by shutdown(), waiting at most `limit` for that; then the final status is
  // broadcast and the broadcast closed, so every session forwards it and ends. True when the
  // teardown finished within the limit.
  asio::awaitable<bool> terminate(std::chrono::milliseconds limit) const;
  // After terminate(): the kill-switch rule could not be removed (the process must not end as
  // if all went well).
  bool kill_switch_left() const;

  struct Shared;

 private:
  explicit Engine(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Why the connect was refused (the process is ending, an endpoint that cannot be used), or none.
  asio::awaitable<std::optional<std::string>> connect(protocol::TunnelConfig config) const;
  // False when refused because the process is ending.
  bool disconnect() const;
  asio::awaitable<protocol::Response> set_kill_switch(bool enabled) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace tessaline::tunneld
