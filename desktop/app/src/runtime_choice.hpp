#pragma once
// Step one of start-up: whether to point the web view at a runtime shipped beside the program.

#include <filesystem>
#include <functional>
#include <optional>

namespace tessaline::desktop::app {

inline constexpr const char* kRuntimeFolderVariable = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";

struct RuntimeFacts {
  bool installed_runtime = false;  // the system has a runtime of its own
  bool variable_present = false;   // the folder variable is set, even to ""
  std::optional<std::filesystem::path> executable;
};

// The "webview2" folder beside the executable, when no runtime is installed, the variable is
// absent and that folder holds the runtime's executable (a file, or a link to one).
std::optional<std::filesystem::path> choose_runtime_folder(
    const RuntimeFacts& facts, const std::function<bool(const std::filesystem::path&)>& is_file);

// Gathers the facts, and sets the variable for this process when a folder is chosen. Every
// failure on the way is ignored.
void choose_webview_runtime();

}  // namespace tessaline::desktop::app
