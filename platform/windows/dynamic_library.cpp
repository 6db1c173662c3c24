/*
 * Wraps LoadLibraryExW, GetProcAddress and FreeLibrary in a move-only owner of one module handle.
 * load returns either a loaded DynamicLibrary or an error text, and symbol looks names up in that
 * module. The handle is freed on destruction or on move-assignment. set_library_folder changes the
 * folder the process searches for later library loads.
 */
#include "tessaline/platform/dynamic_library.hpp"

#include <windows.h>

#include <utility>

namespace tessaline::platform {
namespace {

// This must run straight after the failing call, before anything else can overwrite the thread's
// last error. A value of 0 means the call failed without reporting why.
std::string call_error(const char* call) {
  return ::GetLastError() == 0 ? std::string(call) + " failed, but system did not report the error"
                               : std::string(call) + " failed";
}

}  // namespace

Result<DynamicLibrary> DynamicLibrary::load(const std::filesystem::path& path) {
  // No system error dialog for a missing drive or library while loading.
  DWORD previous = 0;
  const bool mode_set = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous) != 0;
  ::SetLastError(0);
  HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, 0);
  const DWORD error = ::GetLastError();
  // The thread's previous mode is put back only when it was replaced with a different one.
  if (mode_set && previous != SEM_FAILCRITICALERRORS) ::SetThreadErrorMode(previous, nullptr);
  if (!module) {
    ::SetLastError(error);
    return fail(call_error("LoadLibraryExW"));
  }
  return DynamicLibrary(module);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  // Self-move is skipped; otherwise the handle would be freed and then taken back as if it were
  // still valid.
  if (this != &other) {
    unload();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() { unload(); }

Result<void*> DynamicLibrary::symbol(const char* name) const {
  if (!handle_) return fail("GetProcAddress failed: the library is not loaded");
  ::SetLastError(0);
  FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (!address) return fail(call_error("GetProcAddress"));
  return reinterpret_cast<void*>(address);
}

void DynamicLibrary::unload() {
  // The handle is nulled before FreeLibrary runs, so a second unload does nothing.
  if (handle_) ::FreeLibrary(static_cast<HMODULE>(std::exchange(handle_, nullptr)));
}

// A failure here is ignored, and callers get no indication of it.
void set_library_folder(const std::filesystem::path& folder) { (void)::SetDllDirectoryW(folder.c_str()); }

}  // namespace tessaline::platform
