// The protected store and the installation id on Windows: values protected with DPAPI for the
// current user in the roaming application-data folder, which each test points at a folder of
// its own through the user's shell-folder setting.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "tessaline/desktop/store/install_id.hpp"
#include "tessaline/desktop/store/protected_store.hpp"
#include "tessaline/platform/user_folders.hpp"

namespace tessaline::desktop::store {
namespace {

namespace fs = std::filesystem;

// The AppData value under this HKEY_CURRENT_USER key names the roaming folder; SetUp rewrites it
// and TearDown puts it back.
constexpr const wchar_t* kShellFolders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// Points the roaming application-data known folder at a fresh folder, and back afterwards.
class RoamingFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name make the folder distinct per process and per test, so parallel
    // runs and leftovers of one test do not meet.
    roaming_ = fs::temp_directory_path() /
               ("tessaline-roaming-" + std::to_string(::GetCurrentProcessId()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(roaming_);
    // Both query and set access are needed, because SetUp reads the old value and both SetUp and
    // TearDown write it.
    ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key_), ERROR_SUCCESS);
    std::wstring old(1024, L'\0');
    DWORD size = static_cast<DWORD>(old.size() * sizeof(wchar_t));
    DWORD type = 0;
    // On success `size` becomes the stored byte count including terminators. For example, "C:\X"
    // stored as 5 wide characters is 10 bytes: it is resized to 5, then the trailing NUL is
    // dropped, leaving 4.
    if (::RegQueryValueExW(key_, L"AppData", nullptr, &type, reinterpret_cast<BYTE*>(old.data()), &size) == ERROR_SUCCESS) {
      old.resize(size / sizeof(wchar_t));
      while (!old.empty() && old.back() == L'\0') old.pop_back();
      // The original type (REG_SZ or REG_EXPAND_SZ) is kept so that TearDown writes the value back
      // unchanged. When no value existed, saved_ stays empty and TearDown deletes the value
      // instead.
      saved_ = std::make_pair(type, old);
    }
    set_value(REG_EXPAND_SZ, roaming_.wstring());
    // Stops the test before any store call when the folder lookup does not return the new folder.
    ASSERT_EQ(platform::roaming_app_data_dir(), roaming_) << "the known folder must follow the setting";
  }
  void TearDown() override {
    if (saved_) set_value(saved_->first, saved_->second);
    else ::RegDeleteValueW(key_, L"AppData");
    ::RegCloseKey(key_);
    std::error_code ignored;
    fs::remove_all(roaming_, ignored);
  }

  fs::path app_folder() const { return roaming_ / "Tessaline"; }
  fs::path kv_folder() const { return app_folder() / "kv"; }
  fs::path file_of(std::string_view key) const { return kv_folder() / secure_file_name(key); }

 private:
  // The byte count includes the terminating NUL, so a value of n characters is written as (n + 1)
  // * 2 bytes.
  void set_value(DWORD type, const std::wstring& value) {
    ::RegSetValueExW(key_, L"AppData", 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }

  fs::path roaming_;
  HKEY key_ = nullptr;
  std::optional<std::pair<DWORD, std::wstring>> saved_;
};

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. A file that
  // cannot be opened reads as an empty string.
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_bytes(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::size_t entries(const fs::path& dir) {
  // Counts files and subfolders directly inside `dir`, without recursing.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool is_version4_uuid(std::string_view id) {
  // Index 14 is the version digit and must be '4'. Index 19 is the variant digit and must be one
  // of 8, 9, a or b. The loop then requires dashes at 8, 13, 18 and 23 and lower-case hex
  // everywhere else.
  if (id.size() != 36 || id[14] != '4' || std::string_view("89ab").find(id[19]) == std::string_view::npos) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) return false;
  }
  return true;
}

// Turns a store error into a recorded test failure plus std::nullopt, so callers compare only the
// value.
std::optional<std::string> get(std::string_view key) {
  auto value = secure_get(key);
  // to_json is only called when there is an error to print.
  EXPECT_TRUE(value) << (value ? "" : to_json(value.error()));
  return value ? *value : std::nullopt;
}

TEST_F(RoamingFolderTest, ValuesRoundTripThroughDpapiUnderTheirKeyFile) {
  EXPECT_EQ(get("zvk.token"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(kv_folder()));

  // Covers an empty key, an empty value and a UTF-8 value with multi-byte characters.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "value of the empty key"},
      {"zvk.token", "eyJhbGciOi.payload.sig"},
      {"zvk.profile", "{\"name\":\"J\xc3\xbcrgen \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x94\x92\"}"},
      {"zvk.empty", ""},
  };
  for (const auto& [key, value] : cases) ASSERT_TRUE(secure_set(key, value));
  for (const auto& [key, value] : cases) EXPECT_EQ(get(key), value) << key;
  // The test requires keys to differ by case even though Windows file names do not.
  EXPECT_EQ(get("ZVK.TOKEN"), std::nullopt);
  // One file per key, and nothing else in the folder.
  EXPECT_EQ(entries(kv_folder()), std::size(cases)) << "no temporary files left";

  const std::string blob = read_bytes(file_of("zvk.token"));
  EXPECT_EQ(blob.find("eyJhbGciOi"), std::string::npos) << "stored in the clear";
  // The file holds exactly what DPAPI gives: nothing of our own around it.
  const auto plain = unprotect_bytes({reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()});
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "eyJhbGciOi.payload.sig");

  ASSERT_TRUE(secure_set("zvk.token", "short"));
  EXPECT_EQ(get("zvk.token"), "short");
  ASSERT_TRUE(secure_remove("zvk.token"));
  EXPECT_FALSE(fs::exists(file_of("zvk.token")));
  // Removing a key that is already absent still succeeds.
  EXPECT_TRUE(secure_remove("zvk.token"));
}

// A value that no longer opens (damaged, or not a blob of this user) is gone: read as absent and
// cleared; the other values stay.
TEST_F(RoamingFolderTest, DamagedBlobReadsAsAbsentAndIsCleared) {
  ASSERT_TRUE(secure_set("other", "keeps living"));
  ASSERT_TRUE(secure_set("zvk.token", "precious"));
  std::string blob = read_bytes(file_of("zvk.token"));
  ASSERT_GT(blob.size(), 16u);
  // Flips the lowest bit of the fifth byte from the end; the size check above keeps that index
  // inside the blob.
  blob[blob.size() - 5] = static_cast<char>(blob[blob.size() - 5] ^ 0x01);
  write_bytes(file_of("zvk.token"), blob);
  write_bytes(file_of("zvk.random"), "\x01 a few random bytes that are no blob of ours \x7f");

  for (std::string_view key : {"zvk.token", "zvk.random"}) {
    EXPECT_EQ(get(key), std::nullopt) << key;
    EXPECT_FALSE(fs::exists(file_of(key))) << key;
    // Once the file is gone, a second read is plain absence, not an error.
    EXPECT_EQ(get(key), std::nullopt) << "and again, without error";
  }
  EXPECT_EQ(get("other"), "keeps living");
}

TEST_F(RoamingFolderTest, AFolderWhereTheValueShouldBeIsAStorageError) {
  // A folder at the value's path makes get, set and remove all fail with a storage error.
  fs::create_directories(file_of("zvk.token"));
  const auto storage_text = [](const CommandError& error) {
    EXPECT_TRUE(error.is<CommandError::Storage>()) << to_json(error);
    return error.is<CommandError::Storage>() ? std::get<CommandError::Storage>(error.kind).message : "";
  };
  auto got = secure_get("zvk.token");
  ASSERT_FALSE(got);
  EXPECT_TRUE(storage_text(got.error()).ends_with(")")) << to_json(got.error());
  auto set = secure_set("zvk.token", "x");
  ASSERT_FALSE(set);
  EXPECT_TRUE(storage_text(set.error()).ends_with(")")) << to_json(set.error());
  auto removed = secure_remove("zvk.token");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(storage_text(removed.error()).ends_with(")")) << to_json(removed.error());
  // The failed remove leaves the folder in place.
  EXPECT_TRUE(fs::is_directory(file_of("zvk.token")));
}

TEST_F(RoamingFolderTest, InstallIdIsCreatedOnceAndKept) {
  auto id = load_or_create_install_id();
  ASSERT_TRUE(id) << to_json(id.error());
  EXPECT_TRUE(is_version4_uuid(*id)) << *id;
  EXPECT_EQ(read_bytes(app_folder() / "install_id"), *id);
  EXPECT_EQ(load_or_create_install_id(), *id);

  // The loader is required to strip the surrounding space and CRLF and keep a hand-edited id
  // rather than replace it.
  write_bytes(app_folder() / "install_id", " edited-by-hand\r\n");
  EXPECT_EQ(load_or_create_install_id(), "edited-by-hand");
  fs::remove(app_folder() / "install_id");
  auto fresh = load_or_create_install_id();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *id);
  // Only install_id remains in the application folder.
  EXPECT_EQ(entries(app_folder()), 1u) << "no temporary files left";
}

}  // namespace
}  // namespace tessaline::desktop::store
