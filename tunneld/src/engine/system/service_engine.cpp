#include "engine/system/service_engine.hpp"

#include <cstdlib>

#include "engine/timings_text.hpp"
#include "log/log.hpp"

namespace tessaline::tunneld {
namespace {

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
  return Engine::create(executor, make_system_tunnel_ops(), service_timings());
}

}  // namespace tessaline::tunneld
