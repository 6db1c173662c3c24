#pragma once
// The engine: the one shared handle every session works on. It keeps the tunnel's status in a
// latest-value cell, broadcasts every status change and traffic sample to all sessions, and
// carries out requests.
//
// For now it holds only the initial status: hello and status are answered from it and every
// other request is acknowledged.

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "broadcast.hpp"
#include "status_cell.hpp"
#include "tessaline/common/pipe_protocol.hpp"

namespace tessaline::tunneld {

inline constexpr std::size_t kEventCapacity = 64;

using EventBroadcast = Broadcast<protocol::Event>;
using EventReceiver = EventBroadcast::Receiver;

class Engine {
 public:
  // Creates the engine and starts its status publisher on the executor.
  static Engine create(const asio::any_io_executor& executor);

  // Carries out one request; never fails as such.
  asio::awaitable<protocol::Response> handle_request(protocol::Request request) const;

  protocol::StatusSnapshot status() const;
  void set_status(protocol::StatusSnapshot snapshot) const;
  const StatusCell& status_cell() const;

  // A receiver of every event broadcast from now on; its waits resume on the executor.
  EventReceiver subscribe(const asio::any_io_executor& executor) const;
  const EventBroadcast& events() const;

 private:
  struct Shared;
  explicit Engine(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace tessaline::tunneld
