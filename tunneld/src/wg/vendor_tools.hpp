#pragma once
// Finding the programs the installation carries: the outside tools in its "vendor" folder and
// our own AmneziaWG launcher. A program runs with the service's full rights, so only a file whose
// resolved path lies inside the installation folder counts as found.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tessaline/common/error.hpp"

namespace tessaline::tunneld::wg {

// The folder of the running tunnel service.
Result<std::filesystem::path> installation_dir();

// Drops a leading "\\?\" from a path of more than three characters.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// <dir>/vendor/<subfolder>/<tool>, then <dir>/../../vendor/<subfolder>/<tool>, as built.
std::vector<std::filesystem::path> vendor_tool_candidates(const std::filesystem::path& dir,
                                                          std::string_view subfolder, std::string_view tool);

// The first candidate that exists and lies inside the folder, resolved and without "\\?\"; none
// when no candidate does; an error when resolving fails.
Result<std::optional<std::filesystem::path>> first_candidate_inside(const std::filesystem::path& dir,
                                                                    std::span<const std::filesystem::path> candidates);

// "<tool> not found at <first> or <second>".
std::string not_found_text(std::string_view tool, std::span<const std::filesystem::path> candidates);

Result<std::filesystem::path> locate_vendor_tool_in(const std::filesystem::path& dir, std::string_view subfolder,
                                                    std::string_view tool);
Result<std::filesystem::path> locate_vendor_tool(std::string_view subfolder, std::string_view tool);

}  // namespace tessaline::tunneld::wg
