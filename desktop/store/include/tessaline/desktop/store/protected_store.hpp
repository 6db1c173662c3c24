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

// Storage "CryptProtectData: ..." on failure.
std::expected<Bytes, CommandError> protect_bytes(std::span<const std::uint8_t> plain);

// Why a stored value could not be opened.
struct UnprotectFailure {
  bool not_authentic = false;  // true: the value is gone and its file may be deleted
  CommandError error;          // otherwise a storage error; the file must be kept
};
std::expected<Bytes, UnprotectFailure> unprotect_bytes(std::span<const std::uint8_t> blob);

// Deletes a protected file: first overwritten in place with as many zero bytes as it holds (a
// failure there is passed over), then removed. A missing file is no error.
std::expected<void, CommandError> erase_file(const std::filesystem::path& path);

std::expected<std::optional<std::string>, CommandError> secure_get(std::string_view key);
std::expected<void, CommandError> secure_set(std::string_view key, std::string_view value);
std::expected<void, CommandError> secure_remove(std::string_view key);

}  // namespace tessaline::desktop::store
