#pragma once
// Microsoft's WebView2 loader (WebView2Loader.dll), loaded at run time from the program's own
// folder only: never from the current folder or the search path, where another could be planted.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tessaline/common/error.hpp"
#include "webview2_api.hpp"

namespace tessaline::platform::win {

inline constexpr const wchar_t* kWebView2LoaderName = L"WebView2Loader.dll";

// Where the loader is looked for: beside the running program.
Result<std::filesystem::path> webview2_loader_path();

// The error texts a user sees when the window cannot be made.
std::string loader_missing_text(const std::filesystem::path& path);
std::string runtime_missing_text();
std::string hresult_text(HRESULT code);

class WebView2Loader {
 public:
  // Fails with loader_missing_text when there is no loader beside the program.
  static Result<WebView2Loader> load();

  WebView2Loader(WebView2Loader&& other) noexcept;
  WebView2Loader& operator=(WebView2Loader&& other) noexcept;
  WebView2Loader(const WebView2Loader&) = delete;
  WebView2Loader& operator=(const WebView2Loader&) = delete;
  ~WebView2Loader();

  // The version text of the runtime the loader would start; nothing when none is installed.
  std::optional<std::string> available_version() const;

  // Starts making an environment; `handler` is called later, on this thread's message loop.
  HRESULT create_environment(const std::filesystem::path& user_data_folder,
                             wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  WebView2Loader() = default;
  HMODULE module_ = nullptr;
  std::filesystem::path path_;
  wv2::CreateEnvironmentWithOptionsFn create_ = nullptr;
  wv2::GetAvailableBrowserVersionStringFn version_ = nullptr;
};

}  // namespace tessaline::platform::win
