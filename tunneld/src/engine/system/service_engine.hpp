#pragma once
// The service's engine: the real tunnel modules do its outside work.

#include <asio/any_io_executor.hpp>
#include <memory>

#include "engine/engine.hpp"

namespace tessaline::tunneld {

std::shared_ptr<TunnelOps> make_system_tunnel_ops();

Engine create_service_engine(const asio::any_io_executor& executor);

}  // namespace tessaline::tunneld
