#pragma once
// Bytes from the system's cryptographic random source (ProcessPrng on Windows, getrandom here).

#include <cstdint>
#include <span>

namespace tessaline::platform {

// Fills `out` completely. The source does not fail on a working system; without one the
// process ends rather than hand out predictable bytes.
void fill_random(std::span<std::uint8_t> out);

}  // namespace tessaline::platform
