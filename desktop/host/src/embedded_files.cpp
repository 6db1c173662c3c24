/*
 * Looks up embedded files and names their types. find_exact binary-searches the path-sorted asset
 * table, and find_asset runs a fixed list of fallback keys through it. content_type_for maps a
 * file's last extension, case-insensitively, to a MIME type.
 */
#include "tessaline/desktop/host/embedded_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace tessaline::desktop::host {

const EmbeddedAsset* find_exact(const EmbeddedFileSet& files, std::string_view key) {
  std::string normalised;
  if (!key.starts_with('/')) {
    normalised = "/" + std::string(key);
    key = normalised;
  }
  // lower_bound relies on assets being sorted by path in byte order; with an unsorted table,
  // existing files could be missed.
  auto it = std::ranges::lower_bound(files.assets, key, {}, &EmbeddedAsset::path);
  if (it == files.assets.end() || it->path != key) return nullptr;
  return &*it;
}

const EmbeddedAsset* find_asset(const EmbeddedFileSet& files, std::string_view path) {
  const std::string base(path);
  // For "/docs" the keys tried are "/docs", "/docs.html", "/docs/index.html", then "/index.html",
  // so any unmatched path falls back to the index page when it exists.
  for (const std::string& key : {base, base + ".html", base + "/index.html", std::string("index.html")}) {
    if (const EmbeddedAsset* asset = find_exact(files, key)) return asset;
  }
  return nullptr;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {".txt", "text/plain"},
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
  }};
  const auto slash = path.rfind('/');
  // Only the last path segment is searched for a dot, so "/a.b/file" has no extension and gets
  // application/octet-stream.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(name.substr(dot));
  // Lower-cased before comparing, so "/LOGO.PNG" gets image/png.
  std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [suffix, type] : kTypes) {
    if (extension == suffix) return type;
  }
  return "application/octet-stream";
}

}  // namespace tessaline::desktop::host
