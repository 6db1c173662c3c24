#pragma once
// The pipe server: creates the engine, owns the pipe address and gives every client a session.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "session.hpp"

namespace tessaline::tunneld::pipe {

// Clients served at once. One more takes the place of a client that does not read (something
// written to it unread for `unread_limit`); with none such it is closed again at once, and the
// server goes on. On Windows the pipe's 8 instances are the limit: one more client finds the pipe busy.
inline constexpr std::size_t kMaxClients = 8;

struct ServerOptions {
  std::string address;
  std::size_t max_clients = kMaxClients;
  SessionLimits limits;
  std::chrono::milliseconds unread_limit = kUnreadLimit;
  // On SIGTERM or SIGINT: how long the tunnel's teardown may take, and then how long sessions
  // are given to write the final status before the process exits (0, or 1 with a kill-switch rule left).
  std::chrono::milliseconds teardown_limit{90'000};
  std::chrono::milliseconds farewell_limit{3'000};
  // Runs once the pipe is this process's, before the engine exists (the start-up sweep): a
  // second instance, which finds the pipe taken, touches nothing.
  std::function<void()> once_pipe_owned;
};

// Serves until the pipe cannot be created or accepting fails; returns that error's text. A
// termination signal takes the tunnel down, tells every client, and ends the process.
asio::awaitable<std::string> serve_pipe(ServerOptions options);

}  // namespace tessaline::tunneld::pipe
