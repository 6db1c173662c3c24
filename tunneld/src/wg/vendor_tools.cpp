#include "wg/vendor_tools.hpp"

#include <system_error>

#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/paths.hpp"

namespace tessaline::tunneld::wg {

namespace fs = std::filesystem;

Result<fs::path> installation_dir() {
  const auto exe = platform::current_executable();
  if (!exe) return std::unexpected(exe.error());
  if (!exe->has_parent_path() || exe->parent_path() == *exe) return fail("no parent dir");
  return exe->parent_path();
}

fs::path strip_verbatim_prefix(const fs::path& path) {
  const std::string text = path.string();
  if (text.size() > 3 && text.starts_with(R"(\\?\)")) return fs::path(text.substr(4));
  return path;
}

Result<fs::path> locate_vendor_tool_in(const fs::path& dir, std::string_view subfolder, std::string_view tool) {
  const fs::path first = dir / "vendor" / subfolder / tool;
  const fs::path second = dir / ".." / ".." / "vendor" / subfolder / tool;
  for (const fs::path& candidate : {first, second}) {
    std::error_code ec;
    if (!fs::exists(candidate, ec) || ec) continue;
    const fs::path resolved = fs::canonical(candidate, ec);
    if (ec) return fail(platform::os_error_text(ec.value()));
    return strip_verbatim_prefix(resolved);
  }
  return fail(std::string(tool) + " not found at " + first.string() + " or " + second.string());
}

Result<fs::path> locate_vendor_tool(std::string_view subfolder, std::string_view tool) {
  const auto dir = installation_dir();
  if (!dir) return std::unexpected(dir.error());
  return locate_vendor_tool_in(*dir, subfolder, tool);
}

}  // namespace tessaline::tunneld::wg
