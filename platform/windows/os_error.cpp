#include "tessaline/platform/os_error.hpp"

#include <windows.h>

#include "wide.hpp"

namespace tessaline::platform {

// The system's message for the code, as FormatMessageW gives it, without its line break.
std::string os_error_text(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length > 0 && buffer) message = win::from_wide(std::wstring_view(buffer, length));
  if (buffer) ::LocalFree(buffer);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  if (message.empty()) message = "Unknown error";
  return message + " (os error " + std::to_string(code) + ")";
}

int last_os_error() { return static_cast<int>(::GetLastError()); }

std::string last_os_error_text() { return os_error_text(last_os_error()); }

}  // namespace tessaline::platform
