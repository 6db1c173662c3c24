#pragma once
// What the data-tree walk moved aside beside an entry ("<name>.moved-<random>").

#include <filesystem>
#include <vector>

namespace tessaline::testing_support {

inline std::vector<std::filesystem::path> moved_beside(const std::filesystem::path& entry) {
  std::vector<std::filesystem::path> found;
  for (const auto& other : std::filesystem::directory_iterator(entry.parent_path()))
    if (other.path().filename().string().starts_with(entry.filename().string() + ".moved-")) found.push_back(other.path());
  return found;
}

}  // namespace tessaline::testing_support
