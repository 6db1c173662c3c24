#pragma once
// The web files compiled into the program: each one brotli-compressed on its own (on Windows
// stored as it is), keyed by its URL path ("/index.html", "/assets/..."), plus the CSP hashes of
// its scripts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessaline/common/error.hpp"

namespace tessaline::desktop::host {

struct EmbeddedAsset {
  std::string_view path;                 // begins with "/"
  std::span<const std::uint8_t> packed;  // one complete brotli stream, or the file itself
};

struct EmbeddedFileSet {
  std::span<const EmbeddedAsset> assets;          // sorted by path
  std::span<const std::string_view> script_hashes;  // "'sha256-<base64>'" per script, by file name
};

// The table built into this program (generated at build time).
const EmbeddedFileSet& embedded_web_files();

// Exact, case-sensitive lookup; a key without a leading "/" gets one.
const EmbeddedAsset* find_exact(const EmbeddedFileSet& files, std::string_view key);

// The page's lookup: the path, then path + ".html", path + "/index.html", then "index.html".
const EmbeddedAsset* find_asset(const EmbeddedFileSet& files, std::string_view path);

// One asset whole, as the page gets it.
Result<std::string> decompress(const EmbeddedAsset& asset);

// Content type by file extension (HTML, JavaScript, CSS, images, fonts, ...).
std::string_view content_type_for(std::string_view path);

}  // namespace tessaline::desktop::host
