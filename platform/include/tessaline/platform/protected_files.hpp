#pragma once
// The machine-wide application folder and its files: tunnel configurations with their private
// keys, and the logs of programs that run with full rights.
//
// On Windows every folder and file made here carries an explicit, protected access list: SYSTEM
// and Administrators full control, nobody else, owned by Administrators. An existing folder is
// reset to that list, whoever made it. Here: folders 0700 and files 0600, owned by us. On both,
// a link (or reparse point) is never followed.

#include <filesystem>
#include <string>
#include <string_view>

#include "tessaline/platform/files.hpp"

namespace tessaline::platform {

// Creates the folder's missing parents as any folder would be, then the folder itself, protected.
// A folder that exists already is protected again (owner and access list reset). A link, a
// reparse point or an entry that is not a folder is refused.
FileResult<void> make_protected_dir(const std::filesystem::path& dir);

// The tunnel service's start, before anything uses the folder: the folder and everything in it
// made the service's, whatever an earlier install or someone else left there. Every entry gets
// the protected owner and access list (Windows) or mode (here: folders 0700, files 0600); links
// and reparse points are reset themselves, never followed. A folder that someone else made
// (Windows: owned by neither SYSTEM nor Administrators; here: by another user) is not reused, as
// a handle opened on it keeps its rights after a reset: it is moved aside under a new name, its
// entries locked the same way, and the folder made anew; so is a file, or a link, where the
// folder should be. A file that also has a name elsewhere is never reset, as its owner and access
// list are that name's too: its name in our folder is removed. A missing folder is made.
FileResult<void> take_data_tree(const std::filesystem::path& dir);

// The safe write of files.hpp for a protected file: a new temporary, protected from its
// creation, moved into place. Nothing is ever written through a link.
FileResult<void> write_protected_file(const std::filesystem::path& path, std::string_view bytes);

// The whole of a plain file: a link, a reparse point or a folder is refused, and so is (on
// Windows) a file with more than one name.
FileResult<std::string> read_plain_file(const std::filesystem::path& path);

}  // namespace tessaline::platform
