#pragma once
// Protects bytes for the current user (DPAPI on Windows). On Linux: AES-256-GCM under a per-user
// key kept in <local application data>/tessaline-protect/user.key (file 0600, folder 0700),
// created on the first protect. The blob is version byte, nonce, ciphertext and tag.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessaline::platform {

using Bytes = std::vector<std::uint8_t>;

struct ProtectedDataError {
  enum class Kind {
    NotAuthentic,  // the blob is not one of this user's: its value is gone
    Io,            // the key could not be read or made: nothing is known about the blob
  };
  Kind kind = Kind::Io;
  std::string message;  // for diagnostics; never carries the data
};

std::expected<Bytes, ProtectedDataError> protect_data(std::span<const std::uint8_t> plain);
std::expected<Bytes, ProtectedDataError> unprotect_data(std::span<const std::uint8_t> blob);

// Where the key lives; empty when the local application-data folder cannot be resolved.
std::optional<std::filesystem::path> protected_data_key_path();

}  // namespace tessaline::platform
