/*
 * Uses a web view runtime bundled beside the executable, but only when none is installed, by
 * setting the runtime-folder environment variable. choose_runtime_folder makes the decision from
 * given facts and a file test. choose_webview_runtime gathers those facts and applies the result.
 * run() calls it before building the context and windows.
 */
#include "runtime_choice.hpp"

#include <system_error>

#include "tessaline/platform/environment.hpp"
#include "tessaline/platform/paths.hpp"
#include "tessaline/platform/webview.hpp"

namespace tessaline::desktop::app {

std::optional<std::filesystem::path> choose_runtime_folder(
    const RuntimeFacts& facts, const std::function<bool(const std::filesystem::path&)>& is_file) {
  // Nothing is chosen when a runtime is installed (major version above 0), when the variable is
  // already set, or when the executable path is unknown.
  if (facts.installed_runtime || facts.variable_present || !facts.executable) return std::nullopt;
  if (!facts.executable->has_parent_path()) return std::nullopt;
  // For example, C:\App\tessaline.exe gives C:\App\webview2, which is used only if
  // msedgewebview2.exe is a regular file inside it.
  const std::filesystem::path folder = facts.executable->parent_path() / "webview2";
  if (!is_file(folder / "msedgewebview2.exe")) return std::nullopt;
  return folder;
}

void choose_webview_runtime() {
  RuntimeFacts facts;
  facts.installed_runtime = platform::WebviewHost::engine_major_version() > 0;
  facts.variable_present = platform::environment_variable_present(kRuntimeFolderVariable);
  if (auto self = platform::current_executable()) facts.executable = *self;
  const auto folder = choose_runtime_folder(facts, [](const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);  // follows links
  });
  // A failure to set the variable is ignored; the engine then starts without it.
  if (folder) (void)platform::set_environment_path(kRuntimeFolderVariable, *folder);
}

}  // namespace tessaline::desktop::app
