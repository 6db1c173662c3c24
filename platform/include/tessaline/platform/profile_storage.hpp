#pragma once
// File-system primitives of the start-up check of the web view's storage folder: entry kinds
// read without following links, private folders, synced new files, and running a probe as the
// signed-in desktop user.
//
// On Linux the "desktop user" is the user on whose behalf root runs us (desktop_user.hpp);
// without one it is ourselves. Folders made here are owner-only (0700) and owned by the desktop
// user.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::platform {

struct StorageIoError {
  std::optional<std::uint32_t> code;  // the system's error number, when the system reported one
  std::string message;

  bool not_found() const;
  bool already_exists() const;
};

template <class T>
using StorageResult = std::expected<T, StorageIoError>;

StorageIoError storage_os_error(int error_number);

enum class EntryKind { directory, link, other };

// The entry's own kind; a link is never followed.
StorageResult<EntryKind> own_entry_kind(const std::filesystem::path& path);

// Creates the last level only, owner-only. An existing entry fails with already_exists().
StorageResult<void> make_private_dir(const std::filesystem::path& path);

// Creates a new file (fails when it exists), writes all bytes, flushes them to disk, closes it.
StorageResult<void> write_new_file(const std::filesystem::path& path, std::string_view bytes);

StorageResult<void> remove_file(const std::filesystem::path& path);

// The web engine runs with our rights and makes its folders as root: give the profile's
// root-owned entries back to the desktop user, so the user's own probe and runs can use them.
StorageResult<void> hand_profile_to_desktop_user(const std::filesystem::path& dir);

std::uint32_t current_process_id();

// Runs `body` as the desktop user: here when that is us, else in a child process that has
// switched to that user (the parent keeps its identity whatever happens in the child).
StorageResult<void> run_as_desktop_user(const std::function<StorageResult<void>()>& body);

}  // namespace tessaline::platform
