#pragma once
// Finding the outside tools that the installation carries in its "vendor" folder.

#include <filesystem>
#include <string_view>

#include "tessaline/common/error.hpp"

namespace tessaline::tunneld::wg {

// The folder of the running tunnel service.
Result<std::filesystem::path> installation_dir();

// Drops a leading "\\?\" from a path of more than three characters.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// <dir>/vendor/<subfolder>/<tool>, else <dir>/../../vendor/<subfolder>/<tool>, resolved.
Result<std::filesystem::path> locate_vendor_tool_in(const std::filesystem::path& dir, std::string_view subfolder,
                                                    std::string_view tool);
Result<std::filesystem::path> locate_vendor_tool(std::string_view subfolder, std::string_view tool);

}  // namespace tessaline::tunneld::wg
