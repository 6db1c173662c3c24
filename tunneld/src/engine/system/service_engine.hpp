#pragma once
// The service's engine: the real tunnel modules do its outside work, and a termination signal
// (SIGTERM, SIGINT) is handled like a shutdown request before the process ends.

#include <asio/any_io_executor.hpp>
#include <memory>

#include "engine/engine.hpp"

namespace tessaline::tunneld {

std::shared_ptr<TunnelOps> make_system_tunnel_ops();

// Creates the engine with the real modules and starts watching for termination signals: on one,
// the tunnel is taken down (tunnel service, routes, kill-switch rule) and the process exits with 0.
Engine create_service_engine(const asio::any_io_executor& executor);

}  // namespace tessaline::tunneld
