#pragma once
// The process's own environment variables (the C library's setenv is not on Windows).

#include <filesystem>
#include <string_view>

#include "tessaline/common/error.hpp"

namespace tessaline::platform {

// Whether `name` is set, even to "".
bool environment_variable_present(std::string_view name);

// Sets `name` to a path, in the system's own form, for this process and what it starts after.
Result<void> set_environment_path(std::string_view name, const std::filesystem::path& value);

}  // namespace tessaline::platform
