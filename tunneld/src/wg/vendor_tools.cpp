/*
 * Locates helper programs bundled with the installation. installation_dir takes the folder of the
 * running executable, and vendor_tool_candidates lists the vendor/<subfolder>/<tool> paths built
 * from it. first_candidate_inside resolves links and returns the first existing candidate whose
 * resolved path lies below the resolved folder. locate_vendor_tool_in turns an empty result into a
 * message naming every path that was tried.
 */
#include "wg/vendor_tools.hpp"

#include <algorithm>
#include <system_error>

#include "tessaline/platform/files.hpp"
#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/paths.hpp"

namespace tessaline::tunneld::wg {

namespace fs = std::filesystem;

Result<fs::path> installation_dir() {
  const auto exe = platform::current_executable();
  if (!exe) return std::unexpected(exe.error());
  // A root path such as "C:\" is its own parent, so it has no usable parent folder.
  if (!exe->has_parent_path() || exe->parent_path() == *exe) return fail("no parent dir");
  return exe->parent_path();
}

fs::path strip_verbatim_prefix(const fs::path& path) {
  const std::string text = path.string();
  if (text.size() > 3 && text.starts_with(R"(\\?\)")) return fs::path(text.substr(4));
  return path;
}

std::vector<fs::path> vendor_tool_candidates(const fs::path& dir, std::string_view subfolder, std::string_view tool) {
  return {dir / "vendor" / subfolder / tool, dir / ".." / ".." / "vendor" / subfolder / tool};
}

Result<std::optional<fs::path>> first_candidate_inside(const fs::path& dir, std::span<const fs::path> candidates) {
  std::error_code ec;
  // Resolved by what the system opens, so a link that leads out of the installation is seen.
  const auto root_resolved = platform::resolve_links(dir);
  // A folder that cannot be resolved gives an empty result rather than an error, so the caller
  // reports the tool as not found.
  if (!root_resolved) return std::optional<fs::path>{};
  const fs::path& root = *root_resolved;
  for (const fs::path& candidate : candidates) {
    // A candidate that does not exist, or whose existence check fails, is skipped.
    if (!fs::exists(candidate, ec) || ec) continue;
    const auto resolved_or = platform::resolve_links(candidate);
    if (!resolved_or) return fail(platform::error_code_text(resolved_or.error()));
    const fs::path& resolved = *resolved_or;
    const auto [root_end, rest] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    // Every component of the root must begin the resolved path, and at least one more component
    // must follow it; a path equal to the root itself is rejected.
    if (root_end != root.end() || rest == resolved.end()) continue;  // outside the installation
    return std::optional<fs::path>(strip_verbatim_prefix(resolved));
  }
  return std::optional<fs::path>{};
}

std::string not_found_text(std::string_view tool, std::span<const fs::path> candidates) {
  std::string text = std::string(tool) + " not found at ";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Two candidates read "<tool> not found at <first> or <second>".
    if (i > 0) text += " or ";
    text += candidates[i].string();
  }
  return text;
}

Result<fs::path> locate_vendor_tool_in(const fs::path& dir, std::string_view subfolder, std::string_view tool) {
  const auto candidates = vendor_tool_candidates(dir, subfolder, tool);
  const auto found = first_candidate_inside(dir, candidates);
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail(not_found_text(tool, candidates));
  return **found;
}

Result<fs::path> locate_vendor_tool(std::string_view subfolder, std::string_view tool) {
  const auto dir = installation_dir();
  if (!dir) return std::unexpected(dir.error());
  return locate_vendor_tool_in(*dir, subfolder, tool);
}

}  // namespace tessaline::tunneld::wg
