/*
 * Converts a path to UTF-8 in two calls, one for the size and one to fill. An empty path gives an
 * empty string at once, since a zero length would make the conversion fail.
 */
#include "tessaline/platform/path_text.hpp"

#include <windows.h>

namespace tessaline::platform {

std::optional<std::string> path_utf8(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  if (wide.empty()) return std::string();
  // Strict: an unpaired surrogate fails instead of becoming U+FFFD.
  const int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                        nullptr, nullptr);
  return text;
}

}  // namespace tessaline::platform
