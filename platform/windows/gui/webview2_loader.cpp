/*
 * Loads the WebView2 loader library from the program's own folder, resolves its two entry points,
 * and keeps the module loaded for as long as the WebView2Loader value that holds it lives. load()
 * builds the path, loads the library with the system's error dialogs switched off, and turns each
 * failure into a user-facing text. A moved-from value holds no module, and the destructor frees
 * only a module it still holds. available_version and create_environment call through the resolved
 * pointers, so they need a value that load() returned successfully.
 */
#include "webview2_loader.hpp"

#include <objbase.h>

#include <cstdio>
#include <utility>

#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/paths.hpp"
#include "wide.hpp"

namespace tessaline::platform::win {
namespace {

// GetProcAddress returns a generic FARPROC; the cast through void* gives the typed pointer, which
// is null when the library lacks that export, and load() checks for that.
template <class Fn>
Fn export_of(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace

// Fails only when the running program's own path cannot be found; otherwise the loader is always
// expected in that folder, never elsewhere.
Result<std::filesystem::path> webview2_loader_path() {
  auto self = current_executable();
  if (!self) return std::unexpected(self.error());
  return self->parent_path() / kWebView2LoaderName;
}

std::string loader_missing_text(const std::filesystem::path& path) {
  return "Microsoft's WebView2 loader is missing: the program needs WebView2Loader.dll beside it, at " +
         from_wide(path.native()) + ".";
}

std::string runtime_missing_text() {
  return "The Microsoft Edge WebView2 Runtime is not installed. Install Microsoft's Evergreen WebView2 Runtime "
         "from https://developer.microsoft.com/microsoft-edge/webview2/ and start the program again.";
}

// Eight upper-case hex digits with leading zeros, so E_FAIL gives "HRESULT 0x80004005"; the
// 16-byte buffer holds the 10 characters plus the terminator.
std::string hresult_text(HRESULT code) {
  char number[16];
  std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(code));
  return std::string("HRESULT ") + number;
}

Result<WebView2Loader> WebView2Loader::load() {
  auto path = webview2_loader_path();
  if (!path) return std::unexpected(path.error());
  // No system error dialog for a missing or broken library.
  DWORD previous = 0;
  // SetThreadErrorMode returns nonzero on success, and the previous mode is put back only when it
  // was actually changed.
  const bool mode_set = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous) != 0;
  // A full path with the altered search order: the loader's own imports are looked for in its
  // folder first, and the current folder is never tried for the loader itself.
  HMODULE module = ::LoadLibraryExW(path->c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  // Read at once, before the error mode is restored, so that call cannot overwrite the loading
  // error.
  const DWORD error = ::GetLastError();
  if (mode_set) ::SetThreadErrorMode(previous, nullptr);
  if (module == nullptr) {
    // Only these three codes count as an absent file; any other failure, such as a damaged or
    // wrong-architecture image, is reported with the system's own text.
    if (error == ERROR_MOD_NOT_FOUND || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return fail(loader_missing_text(*path));
    }
    return fail("Microsoft's WebView2 loader at " + from_wide(path->native()) +
                " cannot be loaded: " + os_error_text(static_cast<int>(error)));
  }
  WebView2Loader loader;
  loader.module_ = module;
  loader.path_ = *path;
  loader.create_ = export_of<wv2::CreateEnvironmentWithOptionsFn>(module, wv2::kCreateEnvironmentWithOptions);
  loader.version_ = export_of<wv2::GetAvailableBrowserVersionStringFn>(module, wv2::kGetAvailableBrowserVersionString);
  // module_ is already set, so returning a failure here destroys `loader` and frees the library
  // rather than keeping a half-usable one loaded.
  if (loader.create_ == nullptr || loader.version_ == nullptr) {
    return fail("Microsoft's WebView2 loader at " + from_wide(path->native()) + " lacks " +
                (loader.create_ == nullptr ? wv2::kCreateEnvironmentWithOptions
                                           : wv2::kGetAvailableBrowserVersionString));
  }
  return loader;
}

WebView2Loader::WebView2Loader(WebView2Loader&& other) noexcept
    : module_(std::exchange(other.module_, nullptr)),
      path_(std::move(other.path_)),
      create_(std::exchange(other.create_, nullptr)),
      version_(std::exchange(other.version_, nullptr)) {}

// Swapping hands this object's old module to `other`, whose destructor frees it; self-assignment
// leaves everything as it was.
WebView2Loader& WebView2Loader::operator=(WebView2Loader&& other) noexcept {
  std::swap(module_, other.module_);
  std::swap(path_, other.path_);
  std::swap(create_, other.create_);
  std::swap(version_, other.version_);
  return *this;
}

WebView2Loader::~WebView2Loader() {
  if (module_ != nullptr) ::FreeLibrary(module_);
}

// A null browser folder asks about the runtime the loader itself would pick; a string is freed
// even when the call failed, and a failure or a null string both give nothing.
std::optional<std::string> WebView2Loader::available_version() const {
  LPWSTR version = nullptr;
  const HRESULT result = version_(nullptr, &version);
  if (FAILED(result) || version == nullptr) {
    if (version != nullptr) ::CoTaskMemFree(version);
    return std::nullopt;
  }
  std::string text = from_wide(version);
  ::CoTaskMemFree(version);
  return text;
}

HRESULT WebView2Loader::create_environment(
    const std::filesystem::path& user_data_folder,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const {
  // No browser folder: the loader then honours WEBVIEW2_BROWSER_EXECUTABLE_FOLDER itself.
  return create_(nullptr, user_data_folder.empty() ? nullptr : user_data_folder.c_str(), nullptr, handler);
}

}  // namespace tessaline::platform::win
