#pragma once
// A log file opened for appending: created when missing (owner-only), never truncated, every write at its end,
// other processes free to read, write, rename and delete it, and not inherited by child processes.

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace tessaline::platform {

// The open file, or nullptr when it cannot be opened.
std::FILE* open_append_log(const std::filesystem::path& path);

// A log in a folder that another program of ours owns and may be resetting at this moment:
// opened only when the folder is a plain folder made by this process's own user (the owners
// the data folder's take accepts: on Windows SYSTEM and Administrators too) and the file is
// missing or a plain file with one name. Nothing in the folder is made or reset but a new file,
// owner-only. Nullptr otherwise.
std::FILE* open_append_log_in_own_folder(const std::filesystem::path& folder, std::string_view name);

}  // namespace tessaline::platform
