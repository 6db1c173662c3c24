/*
 * Reads the test seams' variables from the process environment on every call, so a test can change
 * them while the program runs. log appends each event as one JSON line to the file named by the
 * log variable. The other functions read the message-box answer, the tray-failure flag and the
 * runtime wait. For every seam, a variable that is set but empty counts the same as one that is
 * unset.
 */
#include "gui_seam.hpp"

#include <windows.h>

#include <mutex>

#include "wide.hpp"

namespace tessaline::platform::win::seam {
namespace {

// The first call gives the size including the terminator; the second gives the length without it.
// A length of 0 means an empty value, and a length at or above `size` means the value grew between
// the calls; both give nullopt.
std::optional<std::wstring> variable(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
  if (length == 0 || length >= size) return std::nullopt;
  value.resize(length);
  return value;
}

}  // namespace

bool logging() {
  const auto path = variable(L"TESSALINE_GUI_SEAM_LOG");
  return path && !path->empty();
}

void log(const nlohmann::json& event) {
  const auto path = variable(L"TESSALINE_GUI_SEAM_LOG");
  if (!path || path->empty()) return;
  // Lines from several threads (a box shown off the UI thread) stay whole.
  static std::mutex lock;
  const std::lock_guard guard(lock);
  // The file is opened, appended to and closed for each line, so every write lands at the file's
  // current end even when another process also writes it.
  OwnedHandle file(::CreateFileW(path->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return;
  // Invalid UTF-8 in a caption or text is replaced instead of making dump throw.
  const std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  DWORD written = 0;
  ::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::optional<std::string> answer() {
  const auto value = variable(L"TESSALINE_GUI_SEAM_ANSWER");
  if (!value) return std::nullopt;
  return from_wide(*value);
}

bool fail_tray() {
  const auto value = variable(L"TESSALINE_GUI_SEAM_FAIL_TRAY");
  return value && *value == L"1";
}

std::optional<long long> runtime_wait_ms() {
  const auto value = variable(L"TESSALINE_GUI_SEAM_RUNTIME_WAIT_MS");
  // At most nine digits keeps the value below 10^9, so the sum cannot overflow; signs, spaces and
  // other characters give nullopt.
  if (!value || value->empty() || value->size() > 9) return std::nullopt;
  long long ms = 0;
  for (const wchar_t c : *value) {
    if (c < L'0' || c > L'9') return std::nullopt;
    ms = ms * 10 + (c - L'0');
  }
  return ms;
}

}  // namespace tessaline::platform::win::seam
