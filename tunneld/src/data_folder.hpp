#pragma once
// The machine-wide data folder as the service uses it: nothing of the service's is written there
// before the folder has been made the service's own, nor at an entry its take had to leave alone.

#include <filesystem>
#include <string>
#include <string_view>

#include "tessaline/common/error.hpp"
#include "tessaline/platform/protected_files.hpp"

namespace tessaline::tunneld {

// The service's start: the data folder taken, with the entries the take had to leave as they
// were; or "cannot make the data folder <folder> ours: <what stood in the way>".
Result<platform::TakenTree> take_data_folder();

// The data folder, for a writer of the entry at `entry` below it ("tunnels/home.conf"): taken
// first when it is not the service's yet, or when the take left that entry or a folder above it
// as it was (whoever held it may have let go since). Once taken it stays the service's: only
// SYSTEM and Administrators (here: the service's own user) can change it then. The error reads
// "cannot make the data folder <folder> ours: <what stood in the way>", or names the entry left.
Result<std::filesystem::path> owned_data_folder(std::string_view entry);

// "data folder entry left as it was: <the entry and what stood in the way>".
std::string left_entry_text(const platform::LeftEntry& entry);

}  // namespace tessaline::tunneld
