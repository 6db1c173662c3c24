#include "engine/system/service_engine.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>

#include "engine/timings_text.hpp"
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

// The default timings, or those a test set in the environment.
Timings service_timings() {
  const char* text = std::getenv(kTimingsVariable);
  if (!text) return {};
  auto timings = parse_timings(text);
  if (timings) return *timings;
  logging::log_event(logging::Level::Warn, logging::kMainTarget, "timings from the environment ignored",
                     {logging::text("error", timings.error())});
  return {};
}

}  // namespace

Engine create_service_engine(const asio::any_io_executor& executor) {
  Engine engine = Engine::create(executor, make_system_tunnel_ops(), service_timings());
  auto signals = std::make_shared<asio::signal_set>(executor, SIGTERM, SIGINT);
  asio::co_spawn(executor, shut_down_on_signal(engine, signals), asio::detached);
  return engine;
}

}  // namespace tessaline::tunneld
