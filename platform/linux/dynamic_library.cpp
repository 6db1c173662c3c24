/*
 * Owns a dlopen handle as a move-only value: load opens with RTLD_NOW and RTLD_LOCAL, symbol looks
 * up names, and unload or the destructor closes the handle once.
 */
#include "tessaline/platform/dynamic_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace tessaline::platform {
namespace {

std::string dl_error(const char* call) {
  const char* text = dlerror();
  return text ? std::string(call) + " failed: " + text : std::string(call) + " failed";
}

}  // namespace

Result<DynamicLibrary> DynamicLibrary::load(const std::filesystem::path& path) {
  // Clearing dlerror first keeps a stale message out of the failure text.
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(dl_error("dlopen"));
  return DynamicLibrary(handle);
}

// The source is left empty, so only one object ever calls dlclose.
DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    unload();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() { unload(); }

Result<void*> DynamicLibrary::symbol(const char* name) const {
  if (!handle_) return fail("dlsym failed: the library is not loaded");
  dlerror();
  void* address = dlsym(handle_, name);
  if (!address) return fail(dl_error("dlsym"));
  return address;
}

void DynamicLibrary::unload() {
  if (handle_) dlclose(std::exchange(handle_, nullptr));
}

// This function does nothing on this platform.
void set_library_folder(const std::filesystem::path&) {}

}  // namespace tessaline::platform
