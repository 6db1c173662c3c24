#include <utility>

#include "tessaline/platform/paths.hpp"
#include "tessaline/platform/process.hpp"

namespace tessaline::platform {

// Where find_tool_in looks is each system's own; the installation is the running program's.
Result<std::filesystem::path> find_tool(std::string_view name) {
  auto dir = executable_dir();
  if (!dir) return std::unexpected(dir.error());
  return find_tool_in(*dir, name);
}

}  // namespace tessaline::platform
