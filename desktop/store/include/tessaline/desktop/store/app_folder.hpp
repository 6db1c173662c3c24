#pragma once
// The per-user application folder: <roaming application data>/Tessaline, created (0700) when
// missing; an existing entry of that name is used as it is.

#include <expected>
#include <filesystem>

#include "tessaline/desktop/command_error.hpp"

namespace tessaline::desktop::store {

inline constexpr const char* kAppFolderName = "Tessaline";

// Storage "APPDATA not resolvable" when the roaming folder is unknown; Storage with the system's
// text when the folder cannot be created.
std::expected<std::filesystem::path, CommandError> app_data_dir();

// Creates `dir` with its parents (each 0700) when its metadata cannot be read.
std::expected<void, CommandError> ensure_private_dir(const std::filesystem::path& dir);

// Replaces `path` by `bytes` through the platform's one safe write (a randomly named
// temporary beside it, 0600, flushed, renamed over the old one).
std::expected<void, CommandError> write_file_atomically(const std::filesystem::path& path,
                                                        std::string_view bytes);

// The whole file; Storage with the system's text when it cannot be opened or read.
std::expected<std::string, CommandError> read_whole_file(const std::filesystem::path& path);

}  // namespace tessaline::desktop::store
