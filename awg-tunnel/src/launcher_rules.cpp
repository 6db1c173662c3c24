/*
 * Pure path rules for the launcher: the usage text, the tunnel name taken from the configuration
 * path, and the search for the tunnel library. locate_tunnel_dll takes the installation folder
 * from installation_dir_of, then accepts the first candidate that exists and that lies_inside
 * reports as inside that folder once links are resolved.
 */
#include "launcher_rules.hpp"

#include <algorithm>
#include <system_error>

#include "tessaline/common/line.hpp"
#include "tessaline/platform/files.hpp"

namespace tessaline::awg_tunnel {

namespace fs = std::filesystem;

std::string usage_text(std::string_view argv0) {
  return "Usage: " + std::string(argv0) + " /tunnelservice <conf-path>\n" +
         "This binary is invoked by SCM as a per-tunnel service.";
}

std::string tunnel_name_from_conf_path(const fs::path& conf_path) {
  fs::path last = conf_path.filename();
  if (last.empty()) last = conf_path.parent_path().filename();  // "dir/name/" names "name"
  if (last.empty() || last == "." || last == "..") return "tunnel";
  const std::string stem = last.stem().string();
  // A stem that is empty or not UTF-8 cannot serve as a tunnel name, so the fixed fallback is
  // used.
  if (stem.empty() || !is_valid_utf8(stem)) return "tunnel";
  return stem;
}

fs::path installation_dir_of(const fs::path& exe_dir) {
  const fs::path parent = exe_dir.parent_path();
  if (exe_dir.filename() == "awg" && parent.filename() == "vendor") return parent.parent_path();
  return exe_dir;
}

bool lies_inside(const fs::path& path, const fs::path& folder) {
  // Resolved by what the system opens, so a link that leads out of the folder is seen.
  const auto file = platform::resolve_links(path);
  const auto root = platform::resolve_links(folder);
  if (!file || !root) return false;
  // The two paths are compared element by element, so root /opt/t does not contain /opt/tx. The
  // second check rejects the folder itself: with root and file both /opt/t, file_at is at the end
  // and the result is false.
  const auto [root_end, file_at] = std::mismatch(root->begin(), root->end(), file->begin(), file->end());
  return root_end == root->end() && file_at != file->end();
}

std::optional<fs::path> locate_tunnel_dll(const fs::path& exe_dir, std::string_view library_file) {
  const fs::path install_dir = installation_dir_of(exe_dir);
  const fs::path beside = exe_dir / library_file;
  const fs::path vendor = exe_dir / ".." / ".." / "vendor" / "awg" / library_file;
  for (const fs::path& candidate : {beside, vendor}) {
    std::error_code ec;
    if (fs::exists(candidate, ec) && lies_inside(candidate, install_dir)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tessaline::awg_tunnel
