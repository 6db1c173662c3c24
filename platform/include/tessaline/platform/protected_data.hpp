#pragma once
// Protects bytes for the current user (DPAPI on Windows). On Linux: AES-256-GCM under a per-user
// key kept in <local application data>/tessaline-protect/user.key (file 0600, folder 0700).
// The blob is version byte, the key's id, nonce, ciphertext and tag; like a DPAPI blob it names
// the key it needs, so a blob of another key is told apart from a damaged one.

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
    NotAuthentic,  // damaged, or not a blob at all: its value is gone
    OtherKey,      // made under another key than the one at hand: this user cannot open it now
    // The user's key is gone (no file, one that holds no key, or something else where the key or
    // its folder should be): nothing made before opens. Making a new key moves such an entry aside.
    KeyMissing,
    Io,            // the key could not be read or made: nothing is known about the blob
  };
  Kind kind = Kind::Io;
  std::string message;  // for diagnostics; never carries the data
};

enum class KeyCreation {
  Allowed,
  // Protected values exist: a missing key is the error KeyMissing, as a new one would orphan
  // them; the caller sets them aside first.
  Forbidden,
};

std::expected<Bytes, ProtectedDataError> protect_data(std::span<const std::uint8_t> plain,
                                                      KeyCreation creation = KeyCreation::Allowed);
std::expected<Bytes, ProtectedDataError> unprotect_data(std::span<const std::uint8_t> blob);

// Where the key lives; empty when the local application-data folder cannot be resolved.
std::optional<std::filesystem::path> protected_data_key_path();

}  // namespace tessaline::platform
