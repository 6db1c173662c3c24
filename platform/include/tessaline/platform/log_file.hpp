#pragma once
// A log file opened for appending: created when missing (owner-only), never truncated, every write at its end,
// other processes free to read, write, rename and delete it, and not inherited by child processes.

#include <cstdio>
#include <filesystem>

namespace tessaline::platform {

// The open file, or nullptr when it cannot be opened.
std::FILE* open_append_log(const std::filesystem::path& path);

}  // namespace tessaline::platform
