/*
 * Environment variables are checked with getenv and set with setenv, which always overwrites an
 * existing value and reports errno text on failure.
 */
#include "tessaline/platform/environment.hpp"

#include <cstdlib>
#include <string>

#include "tessaline/platform/os_error.hpp"

namespace tessaline::platform {

bool environment_variable_present(std::string_view name) { return std::getenv(std::string(name).c_str()) != nullptr; }

Result<void> set_environment_path(std::string_view name, const std::filesystem::path& value) {
  if (::setenv(std::string(name).c_str(), value.c_str(), 1) != 0) return fail(last_os_error_text());
  return {};
}

}  // namespace tessaline::platform
