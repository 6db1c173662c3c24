#pragma once
// Stored values that the user's current key cannot open (made under another key, or the key is
// gone) are moved out of the way into <per-user folder>/unreadable, named with the time they were
// moved, and never read again by the program: nothing is lost, and nothing stays locked.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tessaline/desktop/command_error.hpp"

namespace tessaline::desktop::store {

inline constexpr const char* kUnreadableFolder = "unreadable";

// "20261214T205501.123Z-<name>": UTC, to the millisecond.
std::string set_aside_name(std::string_view name, std::chrono::system_clock::time_point at);

// Moves the file into the unreadable folder (made 0700 when missing) under a name of its own;
// the new path, or Storage with the system's text when it cannot be moved (it then stays).
std::expected<std::filesystem::path, CommandError> set_aside(const std::filesystem::path& file);

// Every protected value of the store (kv/*.dat and session.dat, files only), for a new key.
std::expected<void, CommandError> set_aside_all_values();

}  // namespace tessaline::desktop::store
