#pragma once
// The machine-wide data folder as the service uses it: nothing of the service's is written there
// before the folder has been made the service's own.

#include <filesystem>

#include "tessaline/common/error.hpp"

namespace tessaline::tunneld {

// The data folder, taken first when it is not the service's yet (at start, or again when the
// start could not: whoever held it may have let go since). Once taken it stays the service's:
// only SYSTEM and Administrators (here: the service's own user) can change it then. The error
// reads "cannot make the data folder <folder> ours: <what stood in the way>".
Result<std::filesystem::path> owned_data_folder();

}  // namespace tessaline::tunneld
