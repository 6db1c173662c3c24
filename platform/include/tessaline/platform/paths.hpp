#pragma once
// Folders the programs find themselves: the machine-wide application folder and the installation.

#include <filesystem>

#include "tessaline/common/error.hpp"

namespace tessaline::platform {

// "Tessaline" under the machine-wide data folder: $ProgramData when set to valid UTF-8 text,
// else the platform default (/var/lib here). Not created.
std::filesystem::path machine_data_dir();

// The running program's own file, resolved, and the folder it lies in.
Result<std::filesystem::path> current_executable();
Result<std::filesystem::path> executable_dir();

}  // namespace tessaline::platform
