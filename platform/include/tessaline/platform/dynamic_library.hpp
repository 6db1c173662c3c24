#pragma once
// Libraries loaded at run time by path, and their exports. Loading shows no system error dialog.
// The error texts are the platform's: on Windows "LoadLibraryExW failed" and "GetProcAddress
// failed" (each with ", but system did not report the error" when the last-error code is 0).

#include <filesystem>
#include <string>

#include "tessaline/common/error.hpp"

namespace tessaline::platform {

class DynamicLibrary {
 public:
  static Result<DynamicLibrary> load(const std::filesystem::path& path);

  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  ~DynamicLibrary();  // unloads

  // The address of the export.
  Result<void*> symbol(const char* name) const;
  void unload();

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// Libraries that a loaded library loads in turn are also looked for in this folder (Windows'
// DLL directory). Nothing to do where a library finds its own through its run path.
void set_library_folder(const std::filesystem::path& folder);

}  // namespace tessaline::platform
