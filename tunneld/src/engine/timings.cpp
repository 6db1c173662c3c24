/*
 * Gives the system clock in whole Unix seconds: floor turns -0.5 s into -1 s, which the clamp
 * below then makes 0.
 */
#include "engine/timings.hpp"

#include <chrono>

namespace tessaline::tunneld {

std::int64_t system_unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : seconds;
}

}  // namespace tessaline::tunneld
