/*
 * Appends events to the record file and reads the scenario file, each file named by an environment
 * variable. Each event becomes one compact JSON line, appended under a mutex with the file opened
 * and closed for every line; the scenario file is read whole. Both stop quietly when their
 * variable is unset or the file will not open.
 */
#include "record.hpp"

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

namespace tessaline::standins::webview2 {
namespace {

// Empty means unset: the call returns 0 for a missing variable, and a return of 32768 or more is
// the size a longer value would need, so that value is dropped.
std::wstring environment_value(const wchar_t* name) {
  std::vector<wchar_t> buffer(32768);
  const DWORD length = ::GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) return {};
  return std::wstring(buffer.data(), length);
}

}  // namespace

void record(const Json& event) {
  static std::mutex lock;
  static const std::wstring path = environment_value(L"TESSALINE_WEBVIEW2_RECORD");
  if (path.empty()) return;
  // Indent -1 keeps each object on one line, and the replace handler swaps invalid UTF-8 instead
  // of throwing.
  const std::string line = event.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::lock_guard guard(lock);
  // Opened per line with every sharing mode: the test reads the file while the program runs.
  HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  ::CloseHandle(file);
}

std::string scenario_text() {
  const std::wstring path = environment_value(L"TESSALINE_WEBVIEW2_SCENARIO");
  if (path.empty()) return {};
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string text;
  char chunk[4096];
  DWORD got = 0;
  while (::ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
  ::CloseHandle(file);
  return text;
}

}  // namespace tessaline::standins::webview2
