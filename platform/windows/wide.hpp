/*
 * Declares the UTF-8/UTF-16 conversions and OwnedHandle, a move-only owner of a kernel HANDLE that
 * closes it on destruction. Both null and INVALID_HANDLE_VALUE count as no handle, and a
 * moved-from object holds null.
 */
#pragma once
// UTF-8 ⇄ UTF-16 for Windows calls, and an owned kernel handle.

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace tessaline::platform::win {

std::wstring to_wide(std::string_view text);
std::string from_wide(std::wstring_view text);

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  // Swapping hands the previous handle to the moved-from object, which closes it when it is
  // destroyed or reset.
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~OwnedHandle() { reset(); }
  HANDLE get() const { return handle_; }
  // Gives up ownership without closing; the caller must close the handle.
  HANDLE release() { return std::exchange(handle_, nullptr); }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace tessaline::platform::win
