#pragma once
// A path from UTF-8 text. Constructing a path from a plain string takes the text in the C
// runtime's narrow encoding, which on Windows is not UTF-8: a folder named with other letters
// would then name another file.

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaline {

inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace tessaline
