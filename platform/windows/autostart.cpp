/*
 * Keeps the program's autostart entry as a string value under the current user's Run registry key.
 * The presence check reads the value's type, writing stores the quoted executable path as REG_SZ,
 * and removal deletes the value. RegKey closes each opened key on every return path. Writing and
 * removal create the key when it is missing, while the presence check only opens it and reads a
 * missing key as no entry.
 */
#include "tessaline/platform/autostart.hpp"

#include <windows.h>

#include <vector>

#include "wide.hpp"

namespace tessaline::platform {
namespace {

// The key is opened under HKEY_CURRENT_USER, so an entry starts the program for the signed-in user
// only.
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Wraps a registry status as a system error_code together with the stage it came from, so callers
// can tell an open failure from a write failure.
std::unexpected<AutostartError> failure(AutostartError::Stage stage, LSTATUS status) {
  return std::unexpected(AutostartError{stage, std::error_code(static_cast<int>(status), std::system_category())});
}

// Owns one registry handle and closes it on destruction. Copying is deleted so the handle is
// closed by one owner only.
class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() {
    if (key_) ::RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// The Run key as both directions open it: created when missing.
LSTATUS create_run_key(RegKey& key) {
  return ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                           key.out(), nullptr);
}

}  // namespace

// On whenever a string value of that name exists; its path is not compared with this program's.
bool autostart_entry_present(std::string_view name) {
  RegKey key;
  // A missing key and a key that cannot be read both count as no entry.
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, key.out()) != ERROR_SUCCESS) return false;
  const std::wstring value_name = win::to_wide(name);
  // 2048 bytes fits most commands. On ERROR_MORE_DATA the call has put the needed size into size,
  // and the loop retries with a buffer of that size.
  std::vector<BYTE> data(2048);
  DWORD type = 0;
  for (;;) {
    DWORD size = static_cast<DWORD>(data.size());
    const LSTATUS status = ::RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type, data.data(), &size);
    if (status == ERROR_MORE_DATA) {
      data.resize(size);
      continue;
    }
    if (status != ERROR_SUCCESS) return false;
    break;
  }
  // Only the string types count, so a DWORD or binary value with the same name is not an entry.
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

std::expected<void, AutostartError> write_autostart_entry(std::string_view name, const std::filesystem::path& exe) {
  RegKey key;
  if (const LSTATUS status = create_run_key(key); status != ERROR_SUCCESS) return failure(AutostartError::Stage::Open, status);
  // The quotes keep a path with spaces, such as one under Program Files, from being split into a
  // program and its arguments.
  const std::wstring command = L"\"" + exe.native() + L"\"";
  // RegSetValueExW takes the size in bytes, including the terminating null: a 10-character command
  // gives 22 bytes.
  const auto size = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
  const LSTATUS status = ::RegSetValueExW(key.get(), win::to_wide(name).c_str(), 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(command.c_str()), size);
  if (status != ERROR_SUCCESS) return failure(AutostartError::Stage::Write, status);
  return {};
}

// A value that is already gone is a success; one that stays is reported rather than hidden.
std::expected<void, AutostartError> remove_autostart_entry(std::string_view name) {
  RegKey key;
  if (const LSTATUS status = create_run_key(key); status != ERROR_SUCCESS) return failure(AutostartError::Stage::Open, status);
  const LSTATUS status = ::RegDeleteValueW(key.get(), win::to_wide(name).c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return failure(AutostartError::Stage::Write, status);
  return {};
}

}  // namespace tessaline::platform
