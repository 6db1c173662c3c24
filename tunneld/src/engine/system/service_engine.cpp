#include "engine/system/service_engine.hpp"

namespace tessaline::tunneld {

Engine create_service_engine(const asio::any_io_executor& executor) {
  return Engine::create(executor, make_system_tunnel_ops(), Timings{});
}

}  // namespace tessaline::tunneld
