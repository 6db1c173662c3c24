#pragma once
// Files that matter, written one way everywhere: a temporary file with a random name beside the
// target, written, flushed and moved into place, so a crash leaves the old content or the new.
//
// When root acts for a signed-in desktop user (see desktop_user.hpp), folders and files made
// here inside that user's folders belong to that user, so the user's own runs can use them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tessaline::platform {

template <class T>
using FileResult = std::expected<T, std::error_code>;

// True when the entry's metadata can be read (links followed).
bool entry_exists(const std::filesystem::path& path);

// Creates `dir` and its missing parents, each owner-only (0700). An existing entry is left as
// it is, whatever it is.
FileResult<void> create_private_dirs(const std::filesystem::path& dir);

enum class WriteMode {
  Replace,    // the new file takes the place of any old one
  CreateNew,  // fails with "file exists" when the target exists; the target is left alone
};

// Writes `bytes` as `path` (owner-only, 0600) through "<name>.tmp-<random>" in the same
// folder. A temporary name that exists already is never reused: another random name is tried.
// Temporaries of the same target left by a crash (older than a minute) are removed. On Windows a
// replaced file's own (protected) access list goes to its successor.
FileResult<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                       WriteMode mode = WriteMode::Replace);

// The whole file.
FileResult<std::string> read_file(const std::filesystem::path& path);

// Overwrites a regular file's bytes with zeros in place and flushes them; best effort.
void zero_fill_file(const std::filesystem::path& path);

// Removes a file (not a folder).
FileResult<void> delete_file(const std::filesystem::path& path);

// Regular files directly in `dir` whose names end with `suffix`; empty when the folder cannot
// be read.
std::vector<std::filesystem::path> files_with_suffix(const std::filesystem::path& dir, std::string_view suffix);

// The path the system finally opens: every link followed, the letter case as stored. On Windows
// it is read from the opened file's handle, without a leading "\\?\".
FileResult<std::filesystem::path> resolve_links(const std::filesystem::path& path);

// One entry of a folder's listing: its path, or the error met while reading it.
struct FolderEntry {
  std::filesystem::path path;
  std::error_code error;
};

// The entries of `dir` but "." and "..", in the system's order. An entry that cannot be read is
// given as its error and the listing goes on with the next; it ends when the system cannot move
// past the failure.
FileResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& dir);

// The part of a temporary's name after the target's name.
inline constexpr std::string_view kTemporaryInfix = ".tmp-";

}  // namespace tessaline::platform
