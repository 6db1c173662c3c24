#pragma once
// The machine-wide application folder and its files: tunnel configurations with their private
// keys, and the logs of programs that run with full rights.
//
// On Windows every folder and file made here carries an explicit, protected access list: SYSTEM
// and Administrators full control, nobody else, owned by Administrators. An existing folder is
// reset to that list, whoever made it. Here: folders 0700 and files 0600, owned by us. On both,
// a link (or reparse point) is never followed.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessaline/common/error.hpp"
#include "tessaline/platform/files.hpp"

namespace tessaline::platform {

// Creates the folder's missing parents as any folder would be, then the folder itself, protected.
// A folder that exists already is protected again (owner and access list reset). A link, a
// reparse point or an entry that is not a folder is refused.
FileResult<void> make_protected_dir(const std::filesystem::path& dir);

// What a name of the data folder is kept for.
enum class EntryKind { Folder, File };

// A name the service keeps in its data folder: its path below the folder, parts joined by "/",
// in lower case. The last part may be "*" and an ending: every entry of that folder whose name
// ends so ("tunnels/*.conf").
struct KeptName {
  std::string_view path;
  EntryKind kind;
};

// An entry of the folder that its take had to leave as it was: its path below the folder (parts
// joined by "/"; in lower case on Windows, where names are the same in any case) and what stood
// in the way, naming the entry.
struct LeftEntry {
  std::string relative;
  std::string text;
};

// The folder taken, but for the entries it had to leave as they were.
struct TakenTree {
  std::vector<LeftEntry> left;

  // The entry left at that path below the folder, or at a folder above it; none when the path is
  // clear. Nothing may be written, opened for writing or followed at a path that is not clear.
  const LeftEntry* in_the_way(std::string_view relative) const;
};

// The tunnel service's start, before anything uses the folder: the folder and everything in it
// made the service's, whatever an earlier install or someone else left there. Every entry gets
// the protected owner and access list (Windows) or mode (here: folders 0700, files 0600); links
// and reparse points are reset themselves, never followed. A folder that someone else made
// (Windows: owned by neither SYSTEM nor Administrators; here: by another user) is not reused, as
// a handle opened on it keeps its rights after a reset: it is moved aside under a new name, its
// entries locked the same way, and the folder made anew; so is a file, or a link, where the
// folder should be. An entry at a kept name that is not of its kind (a file where a folder should
// be; a folder, link or other entry where a file should be) is moved aside the same way, beside
// it, so the service can make its own there. A file that also has a name elsewhere is never
// reset, as its owner, access list and attributes are that name's too: its name in our folder is
// removed, read-only or not. A file kept at one of our names loses its read-only attribute
// (Windows), as the service replaces or appends to it. A missing folder is made. An entry that
// cannot be taken is left as it was and named, and the rest of the tree is taken all the same;
// the error says what stood in the way of the folder itself.
Result<TakenTree> take_data_tree(const std::filesystem::path& dir, std::span<const KeptName> kept = {});

// The safe write of files.hpp for a protected file: a new temporary, protected from its
// creation, moved into place. Nothing is ever written through a link.
FileResult<void> write_protected_file(const std::filesystem::path& path, std::string_view bytes);

// The whole of a plain file: a link, a reparse point or a folder is refused, and so is (on
// Windows) a file with more than one name.
FileResult<std::string> read_plain_file(const std::filesystem::path& path);

}  // namespace tessaline::platform
