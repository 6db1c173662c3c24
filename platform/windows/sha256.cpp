/*
 * Computes SHA-256 digests through the system's CNG provider, which is opened once and shared for
 * the whole process. Each call creates its own hash object, feeds it the input in pieces small
 * enough for a ULONG count, finishes it and destroys it. If the provider cannot be opened, or
 * hashing or finishing fails, the process writes a message to stderr and ends rather than return a
 * digest.
 */
#include "tessaline/platform/sha256.hpp"

#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace tessaline::platform {
namespace {

// CNG's SHA-256 provider, opened once for the process.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) opened = nullptr;
    return opened;
  }();
  return provider;
}

[[noreturn]] void no_hash() {
  std::fputs("the system's SHA-256 is not available\n", stderr);
  std::abort();
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  const BCRYPT_ALG_HANDLE provider = sha256_provider();
  if (!provider) no_hash();
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) no_hash();
  bool hashed = true;
  // Each piece is at most ULONG_MAX bytes; an empty input skips the loop and gives the digest of
  // no data.
  while (hashed && !bytes.empty()) {
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), ULONG_MAX));
    // The const is cast away only because the API's parameter is not const.
    hashed = BCRYPT_SUCCESS(::BCryptHashData(hash, const_cast<PUCHAR>(bytes.data()), chunk, 0));
    bytes = bytes.subspan(chunk);
  }
  Sha256Digest digest{};
  // Finishing is skipped once a piece has failed, but the hash object is destroyed either way.
  hashed = hashed && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  ::BCryptDestroyHash(hash);
  if (!hashed) no_hash();
  return digest;
}

}  // namespace tessaline::platform
