#pragma once
// A file of the machine-wide folder as it is found, before anything of ours touches it: the
// start resets every entry there to the service's owner and access, after which a file someone
// else wrote looks just like one of ours.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tessaline/platform/files.hpp"

namespace tessaline::platform {

// Which file a name leads to (device or volume, and the file's number there).
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FoundFile {
  FileIdentity identity;
  // Empty for a plain file with the owner and access the service gives its own files (Windows:
  // the protected owner and access list; here: ours, 0600), with one name. Else what it is
  // ("owned by another user", "a link", ...).
  std::string foreign;
};

// The entry at the path, never followed; none when there is none.
FileResult<std::optional<FoundFile>> find_file(const std::filesystem::path& path);

// At most `limit` bytes from the start of a plain file (refused as read_plain_file refuses), and
// whether the file holds more: a file grown past what its writer makes is never read whole.
struct FileStart {
  std::string bytes;
  bool more = false;
};
FileResult<FileStart> read_plain_file_start(const std::filesystem::path& path, std::size_t limit);

// The entry (a link itself, never what it leads to) renamed beside itself, to its name followed by
// ".moved-" and random letters; the new path.
FileResult<std::filesystem::path> move_aside_beside(const std::filesystem::path& path);

}  // namespace tessaline::platform
