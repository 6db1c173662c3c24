// The Run value under HKEY_CURRENT_USER.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tessaline/platform/autostart.hpp"

namespace tessaline::platform {
namespace {

// Per-user Run key, read directly here so the test does not rely on the code under test.
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::string_view kName = "TessalineAutostartTest";
constexpr const wchar_t* kWideName = L"TessalineAutostartTest";

struct RunValue {
  DWORD type = 0;
  std::wstring text;
};

// None when the key or value is missing or the query fails, including a value too large for the
// buffer.
std::optional<RunValue> read_run_value() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  // 4096 UTF-16 units, so size starts at 8192 bytes; the query then writes back the byte count of
  // the data it returned.
  std::wstring data(4096, L'\0');
  DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  RunValue value;
  const LSTATUS status =
      ::RegQueryValueExW(key, kWideName, nullptr, &value.type, reinterpret_cast<BYTE*>(data.data()), &size);
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::nullopt;
  // Keeps exactly the stored characters: for example, 50 bytes returned leaves 25 characters, the
  // last being the stored NUL.
  data.resize(size / sizeof(wchar_t));
  value.text = data;
  return value;
}

// Writes a REG_DWORD of 1 under the test name, a value whose type is not text.
void write_dword_value() {
  HKEY key = nullptr;
  // An ASSERT in a void helper returns only from the helper, not from the test that called it.
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD one = 1;
  ::RegSetValueExW(key, kWideName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  ::RegCloseKey(key);
}

class WindowsAutostart : public ::testing::Test {
 protected:
  // Each test starts with no entry, and removing one that is absent must still succeed.
  void SetUp() override { ASSERT_TRUE(remove_autostart_entry(kName).has_value()); }
  // The result is ignored so that a failed cleanup does not fail the test.
  void TearDown() override { (void)remove_autostart_entry(kName); }
};

TEST_F(WindowsAutostart, EnableQueryDisable) {
  EXPECT_FALSE(autostart_entry_present(kName));
  const std::filesystem::path exe = L"C:\\Program Files\\Tessaline\\tessaline-vpn.exe";
  ASSERT_TRUE(write_autostart_entry(kName, exe).has_value());
  EXPECT_TRUE(autostart_entry_present(kName));
  const auto value = read_run_value();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ));
  // Quoted path, stored with its NUL.
  EXPECT_EQ(value->text, std::wstring(L"\"C:\\Program Files\\Tessaline\\tessaline-vpn.exe\"") + L'\0');

  ASSERT_TRUE(write_autostart_entry(kName, exe).has_value());  // enabling twice rewrites it
  ASSERT_TRUE(remove_autostart_entry(kName).has_value());
  EXPECT_FALSE(autostart_entry_present(kName));
  EXPECT_FALSE(read_run_value().has_value());
  EXPECT_TRUE(remove_autostart_entry(kName).has_value());  // disabling twice is harmless
}

TEST_F(WindowsAutostart, NonStringValueIsOffAndOverwritten) {
  write_dword_value();
  // A value that is not text does not count as a present entry.
  EXPECT_FALSE(autostart_entry_present(kName));
  ASSERT_TRUE(write_autostart_entry(kName, L"C:\\t.exe").has_value());
  EXPECT_TRUE(autostart_entry_present(kName));
  // Writing the entry replaces the DWORD with a text value.
  EXPECT_EQ(read_run_value()->type, static_cast<DWORD>(REG_SZ));
}

// Longer than the first query's buffer: the value is read again at the size it reports.
TEST_F(WindowsAutostart, LongPathIsReadInFull) {
  // About 1500 characters of path, well over a short first read.
  const std::filesystem::path exe = L"C:\\" + std::wstring(1500, L'x') + L".exe";
  ASSERT_TRUE(write_autostart_entry(kName, exe).has_value());
  EXPECT_TRUE(autostart_entry_present(kName));
}

}  // namespace
}  // namespace tessaline::platform
