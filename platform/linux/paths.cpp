/*
 * Finds program locations. The machine data folder sits under the ProgramData variable when it is
 * set, non-empty and valid UTF-8, otherwise under /var/lib, and a fixed subfolder is appended. The
 * running program is found by reading the /proc/self/exe link, and its parent gives the program's
 * folder.
 */
#include "tessaline/platform/paths.hpp"

#include <cstdlib>
#include <system_error>

#include "tessaline/common/line.hpp"
#include "tessaline/platform/os_error.hpp"

namespace tessaline::platform {

std::filesystem::path machine_data_dir() {
  const char* value = std::getenv("ProgramData");
  std::filesystem::path base = "/var/lib";
  if (value != nullptr && *value != '\0' && is_valid_utf8(value)) base = value;
  return base / "Tessaline";
}

Result<std::filesystem::path> current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot find the running program: " + os_error_text(error.value()));
  return path;
}

Result<std::filesystem::path> executable_dir() {
  auto exe = current_executable();
  if (!exe) return std::unexpected(exe.error());
  return exe->parent_path();
}

}  // namespace tessaline::platform
