/*
 * Computes the SHA-256 digest of the bytes in one call to OpenSSL's SHA256.
 */
#include "tessaline/platform/sha256.hpp"

#include <openssl/sha.h>

namespace tessaline::platform {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

}  // namespace tessaline::platform
