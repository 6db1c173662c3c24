#pragma once
// SHA-256 through the system's own implementation (CNG on Windows, OpenSSL here).

#include <array>
#include <cstdint>
#include <span>

namespace tessaline::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);

}  // namespace tessaline::platform
