#pragma once
// The one safe write, with the security descriptor its temporary is created with (none: the
// folder's inherited one).

#include <windows.h>

#include <filesystem>
#include <string_view>

#include "tessaline/platform/files.hpp"

namespace tessaline::platform::win {

FileResult<void> write_atomically(const std::filesystem::path& path, std::string_view bytes, WriteMode mode,
                                  PSECURITY_DESCRIPTOR descriptor);

}  // namespace tessaline::platform::win
