#pragma once
// The pipe server: creates the engine, owns the pipe address and gives every client a session.

#include <cstddef>
#include <string>

#include <asio/awaitable.hpp>

#include "session.hpp"

namespace tessaline::tunneld::pipe {

// Clients served at once; one more is let in and closed again at once, and the server goes on.
inline constexpr std::size_t kMaxClients = 8;

struct ServerOptions {
  std::string address;
  std::size_t max_clients = kMaxClients;
  SessionLimits limits;
};

// Serves until the pipe cannot be created or accepting fails; returns that error's text.
asio::awaitable<std::string> serve_pipe(ServerOptions options);

}  // namespace tessaline::tunneld::pipe
