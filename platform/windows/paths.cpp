/*
 * Finds where the program keeps machine-wide data and where its executable lies.
 */
#include "tessaline/platform/paths.hpp"

#include <windows.h>
// after windows.h
#include <shlobj.h>

#include <cstdlib>
#include <vector>

#include "tessaline/platform/os_error.hpp"

namespace tessaline::platform {

std::filesystem::path machine_data_dir() {
  // A value that is not valid UTF-16 fails the conversion and falls back like an unset one.
  const DWORD size = ::GetEnvironmentVariableW(L"ProgramData", nullptr, 0);
  // With no buffer the size counts the closing null, so 1 or 0 means empty or unset; the second
  // call's count leaves the null out, and the resize drops it.
  if (size > 1) {
    std::wstring value(size, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(L"ProgramData", value.data(), size);
    value.resize(got);
    if (!value.empty() && ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()),
                                                nullptr, 0, nullptr, nullptr) > 0) {
      return std::filesystem::path(value) / L"Tessaline";
    }
  }
  wchar_t* known = nullptr;
  std::filesystem::path base = L"C:\\ProgramData";
  // The known-folder lookup decides next, and the fixed path stays only if it fails; CoTaskMemFree
  // accepts the null a failed lookup leaves.
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known)) && known) base = known;
  ::CoTaskMemFree(known);
  return base / L"Tessaline";
}

Result<std::filesystem::path> current_executable() {
  std::vector<wchar_t> buffer(MAX_PATH);
  while (true) {
    const DWORD got = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (got == 0) return fail("cannot find the running program: " + last_os_error_text());
    // A cut path returns the full buffer size, so only a smaller count proves it fit; else the
    // buffer doubles, 260 to 520, and the call repeats.
    if (got < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), got));
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::filesystem::path> executable_dir() {
  auto exe = current_executable();
  if (!exe) return std::unexpected(exe.error());
  return exe->parent_path();
}

}  // namespace tessaline::platform
