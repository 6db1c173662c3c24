#include "engine/system/service_engine.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>

#include "log/log.hpp"

namespace tessaline::tunneld {
namespace {

asio::awaitable<void> shut_down_on_signal(Engine engine, std::shared_ptr<asio::signal_set> signals) {
  const int signal = co_await signals->async_wait(asio::use_awaitable);
  logging::log_event(logging::Level::Info, logging::kMainTarget, "termination signal; taking the tunnel down",
                     {logging::signed_number("signal", signal)});
  co_await engine.shutdown();
  // Worker threads are still running: leave without running static destructors under them.
  std::_Exit(0);
}

}  // namespace

Engine create_service_engine(const asio::any_io_executor& executor) {
  Engine engine = Engine::create(executor, make_system_tunnel_ops(), Timings{});
  auto signals = std::make_shared<asio::signal_set>(executor, SIGTERM, SIGINT);
  asio::co_spawn(executor, shut_down_on_signal(engine, signals), asio::detached);
  return engine;
}

}  // namespace tessaline::tunneld
