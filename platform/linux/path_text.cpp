#include "tessaline/platform/path_text.hpp"

#include "tessaline/common/line.hpp"

namespace tessaline::platform {

// Returns a path's native bytes as text only when they form valid UTF-8, else nothing.
std::optional<std::string> path_utf8(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

}  // namespace tessaline::platform
