#pragma once
// The protected key-value store: kv/<sha256 hex of the key>.dat in the per-user folder, each
// holding the value protected for the current user. No index, no cache: every call hits the disk.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessaline/desktop/command_error.hpp"

namespace tessaline::desktop::store {

using Bytes = std::vector<std::uint8_t>;

// 64 lower-case hex digits of SHA-256 over the key's bytes, then ".dat".
std::string secure_file_name(std::string_view key);

// The key's file path; creates the per-user folder and kv when missing.
std::expected<std::filesystem::path, CommandError> secure_path(std::string_view key);

// Storage "CryptProtectData: ..." on failure. When the user's key is gone while values exist,
// those values are set aside (unreadable_values.hpp) and a new key is made.
std::expected<Bytes, CommandError> protect_bytes(std::span<const std::uint8_t> plain);

// Why a stored value could not be opened, and so what becomes of its file.
struct UnprotectFailure {
  enum class Fate {
    Delete,    // damaged or no blob of this user: the value is gone
    SetAside,  // made under a key that is not at hand: unreadable here, moved out of the way
    Keep,      // the key cannot be read right now: reported, the file stays
  };
  Fate fate = Fate::Keep;
  CommandError error;
};
std::expected<Bytes, UnprotectFailure> unprotect_bytes(std::span<const std::uint8_t> blob);

// A protected file's plain bytes; none when it is absent, or when it no longer opens (it is then
// deleted or set aside). Storage when it cannot be read, or cannot be opened for now.
std::expected<std::optional<Bytes>, CommandError> read_protected_file(const std::filesystem::path& path);

// Deletes a protected file: first overwritten in place with as many zero bytes as it holds (a
// failure there is passed over), then removed. A missing file is no error.
std::expected<void, CommandError> erase_file(const std::filesystem::path& path);

std::expected<std::optional<std::string>, CommandError> secure_get(std::string_view key);
std::expected<void, CommandError> secure_set(std::string_view key, std::string_view value);
std::expected<void, CommandError> secure_remove(std::string_view key);

}  // namespace tessaline::desktop::store
