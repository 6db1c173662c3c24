/*
 * Turns system codes, C runtime error numbers and std::error_code values into a message followed
 * by "(os error N)". A runtime number with a system counterpart is mapped to it so it reads like
 * the system's own message; any other uses the generic category's message with the errno value.
 */
#include "tessaline/platform/os_error.hpp"

#include <windows.h>

#include <cerrno>

#include "wide.hpp"

namespace tessaline::platform {

// The system's message for the code, as FormatMessageW gives it, without its line break.
std::string os_error_text(int code) {
  wchar_t* buffer = nullptr;
  // FormatMessageW allocates the buffer itself, so the address of the pointer goes in place of a
  // buffer, and LocalFree releases it below; language 0 lets the system choose.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length > 0 && buffer) message = win::from_wide(std::wstring_view(buffer, length));
  if (buffer) ::LocalFree(buffer);
  // The system's text ends in a line break, so "Access is denied.\r\n" becomes "Access is denied."
  // before the code is added.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  if (message.empty()) message = "Unknown error";
  return message + " (os error " + std::to_string(code) + ")";
}

namespace {

// The system error code behind a C runtime error number, where there is one.
DWORD system_code_of(int errno_value) {
  switch (errno_value) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOTDIR: return ERROR_DIRECTORY;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC: return ERROR_DISK_FULL;
    case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EIO: return ERROR_GEN_FAILURE;
    // Zero means no counterpart, and errno_text then falls back to the generic message with the
    // errno value itself.
    default: return 0;
  }
}

}  // namespace

std::string errno_text(int errno_value) {
  if (const DWORD code = system_code_of(errno_value)) return os_error_text(static_cast<int>(code));
  return std::generic_category().message(errno_value) + " (os error " + std::to_string(errno_value) + ")";
}

std::string error_code_text(const std::error_code& error) {
  // A generic-category value is an errno number and goes through the mapping; a value of any other
  // category is taken as a system code.
  if (error.category() == std::generic_category()) return errno_text(error.value());
  return os_error_text(error.value());
}

int last_os_error() { return static_cast<int>(::GetLastError()); }

std::string last_os_error_text() { return os_error_text(last_os_error()); }

}  // namespace tessaline::platform
