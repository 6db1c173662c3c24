#pragma once
// A path as UTF-8 text, for the places that must store or show it as text: nothing when the
// path is not valid Unicode (bytes that are not UTF-8 here, an unpaired surrogate on Windows).

#include <filesystem>
#include <optional>
#include <string>

namespace tessaline::platform {

std::optional<std::string> path_utf8(const std::filesystem::path& path);

}  // namespace tessaline::platform
