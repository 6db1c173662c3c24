/*
 * Tests the protected store inside a temporary home: file naming, round trips, and folder and file
 * modes. They cover what happens to values when the protection key is replaced, shortened, emptied
 * or lost, and how unreadable values are deleted or set aside and named. They also cover storage
 * errors from folders in the wrong place or an unresolvable home, and how invalid UTF-8 in a value
 * is read back.
 */
#include "tessaline/desktop/store/protected_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "temp_user_home.hpp"
#include "tessaline/desktop/store/install_id.hpp"
#include "tessaline/desktop/store/unreadable_values.hpp"

namespace tessaline::desktop::store {
namespace {

using tessaline::testing::TempHome;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Counts direct entries only; used to prove that no temporary or stray file was left.
std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows links; only the permission bits are compared.
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::optional<std::string> get(std::string_view key) {
  auto value = secure_get(key);
  // Fails the test on any error and then reports it as no value, so an expected nullopt cannot
  // pass silently on an error.
  EXPECT_TRUE(value) << (value ? "" : to_json(value.error()));
  return value ? *value : std::nullopt;
}

TEST(ProtectedStoreTest, FileNamesAreTheSha256OfTheExactKey) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.dat"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.dat"},
  };
  for (const auto& [key, name] : cases) EXPECT_EQ(secure_file_name(key), name);
  // No normalizing: case and a leading space change the name.
  EXPECT_NE(secure_file_name("zvk.token"), secure_file_name("ZVK.TOKEN"));
  EXPECT_NE(secure_file_name("zvk.token"), secure_file_name(" zvk.token"));
}

TEST(ProtectedStoreTest, AbsentKeyReadsAsNullAndLeavesAnEmptyPrivateFolder) {
  TempHome home;
  // A read of an absent key still creates the app and kv folders, both 0700.
  EXPECT_EQ(get("zvk.token"), std::nullopt);
  ASSERT_TRUE(std::filesystem::is_directory(home.kv_folder()));
  EXPECT_EQ(entries(home.kv_folder()), 0u);
  EXPECT_EQ(mode_of(home.app_folder()), 0700);
  EXPECT_EQ(mode_of(home.kv_folder()), 0700);
}

TEST(ProtectedStoreTest, ValuesRoundTripUnderTheirKeyFile) {
  TempHome home;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "value of the empty key"},
      {"zvk.token", "eyJhbGciOi.payload.sig"},
      {"zvk.profile", "{\"name\":\"J\xc3\xbcrgen \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x94\x92\"}"},
      {"zvk.empty", ""},
  };
  for (const auto& [key, value] : cases) ASSERT_TRUE(secure_set(key, value));
  for (const auto& [key, value] : cases) EXPECT_EQ(get(key), value) << key;
  // Lookup is by the exact key, so an upper-case key finds nothing.
  EXPECT_EQ(get("ZVK.TOKEN"), std::nullopt);

  const auto file = home.kv_folder() / secure_file_name("");
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_EQ(read_file(file).find("value of the empty key"), std::string::npos) << "stored in the clear";
  EXPECT_EQ(entries(home.kv_folder()), std::size(cases)) << "no temporary files left";
}

TEST(ProtectedStoreTest, ShorterOverwriteLeavesNothingBehind) {
  TempHome home;
  // A 5000-byte value is replaced by a short one. The file shrinks below 100 bytes and stays the
  // only entry, so no old tail and no temporary remain.
  ASSERT_TRUE(secure_set("k", std::string(5000, 'x')));
  ASSERT_TRUE(secure_set("k", "short"));
  EXPECT_EQ(get("k"), "short");
  const auto file = home.kv_folder() / secure_file_name("k");
  EXPECT_LT(std::filesystem::file_size(file), 100u);
  EXPECT_EQ(entries(home.kv_folder()), 1u);
}

TEST(ProtectedStoreTest, ForeignBlobReadsAsNullAndIsGone) {
  TempHome home;
  ASSERT_TRUE(secure_set("other", "keeps living"));
  const auto file = home.kv_folder() / secure_file_name("zvk.token");
  // Bytes that are no blob at all are expected to be deleted on read, not set aside, and later
  // reads see no file and no error.
  write_file(file, "\x01 a few random bytes that are no blob of ours \x7f");
  EXPECT_EQ(get("zvk.token"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(get("zvk.token"), std::nullopt);  // and again, without error
  EXPECT_EQ(get("other"), "keeps living");
}

std::vector<std::filesystem::path> set_aside_files(const TempHome& home) {
  std::vector<std::filesystem::path> files;
  const auto dir = home.app_folder() / kUnreadableFolder;
  if (!std::filesystem::exists(dir)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  // Sorted so the order does not depend on the directory listing.
  std::sort(files.begin(), files.end());
  return files;
}

// The key lives in the state folder, the values in the data folder: one may go without the
// other. A value the current key cannot open is moved aside, never lost and never read again,
// and the store goes on working.
TEST(ProtectedStoreTest, AValueOfAnotherOrALostKeyIsSetAsideAndTheStoreGoesOn) {
  struct Case {
    const char* what;
    std::function<void(const TempHome&)> change_key;
  };
  // Four ways the key changes under existing values; in each, the first read moves the value aside
  // whole, named by the time and the value's own file name.
  const Case cases[] = {
      {"another key stands in its place",
       [](const TempHome& home) { write_file(home.key_file(), std::string(32, 'k')); }},
      {"the key is gone", [](const TempHome& home) { std::filesystem::remove_all(home.root() / "state"); }},
      {"the key file is cut short", [](const TempHome& home) { write_file(home.key_file(), std::string(16, 'k')); }},
      {"the key file is empty", [](const TempHome& home) { write_file(home.key_file(), ""); }},
  };
  for (const auto& c : cases) {
    TempHome home;
    ASSERT_TRUE(secure_set("zvk.token", "precious"));
    ASSERT_TRUE(secure_set("zvk.other", "also old"));
    const auto file = home.kv_folder() / secure_file_name("zvk.token");
    const std::string blob = read_file(file);
    const std::string old_key = read_file(home.key_file());
    c.change_key(home);

    EXPECT_EQ(get("zvk.token"), std::nullopt) << c.what;
    EXPECT_FALSE(std::filesystem::exists(file)) << c.what;
    auto aside = set_aside_files(home);
    ASSERT_EQ(aside.size(), 1u) << c.what;
    EXPECT_EQ(read_file(aside[0]), blob) << c.what << ": kept byte for byte";
    EXPECT_TRUE(aside[0].filename().string().ends_with("Z-" + secure_file_name("zvk.token"))) << aside[0];
    EXPECT_EQ(mode_of(home.app_folder() / kUnreadableFolder), 0700);
    EXPECT_EQ(get("zvk.token"), std::nullopt) << c.what << ": and again, without error";

    // New values are kept (under a new key when it was gone); the other old one goes aside too.
    ASSERT_TRUE(secure_set("zvk.token", "new")) << c.what;
    // The write succeeds in every case, making a new key where the old one was lost. zvk.other is
    // set aside by that write or by its own read, so two files sit aside.
    EXPECT_EQ(get("zvk.token"), "new") << c.what;
    EXPECT_EQ(get("zvk.other"), std::nullopt) << c.what;
    EXPECT_EQ(set_aside_files(home).size(), 2u) << c.what;

    // The old key coming back changes nothing: what was set aside is never read again.
    write_file(home.key_file(), old_key);
    // zvk.other was moved, so restoring the key cannot bring it back and the count stays at two.
    EXPECT_EQ(get("zvk.other"), std::nullopt) << c.what;
    EXPECT_EQ(set_aside_files(home).size(), 2u) << c.what;
  }
}

// A value of the first format names no key: one that does not open under the key at hand is kept
// aside like any other value of another key, not wiped.
TEST(ProtectedStoreTest, AnOldFormatValueThatDoesNotOpenIsSetAside) {
  TempHome home;
  ASSERT_TRUE(secure_set("warm-up", "makes the key"));
  const auto file = home.kv_folder() / secure_file_name("zvk.token");
  // A hand-built blob in the earlier format; it must be moved aside byte for byte, not deleted,
  // while the store's own value still opens.
  const std::string blob = "\x01" + std::string(12, 'n') + "sealed under another key" + std::string(16, 't');
  write_file(file, blob);

  EXPECT_EQ(get("zvk.token"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));
  const auto aside = set_aside_files(home);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), blob);
  EXPECT_EQ(get("warm-up"), "makes the key");
}

// A lost key while values exist: the first write sets every value aside (the saved sign-in
// record too, a folder of that name is no value) and makes a new key.
TEST(ProtectedStoreTest, ALostKeyIsMadeAnewOnceTheOldValuesAreSetAside) {
  TempHome home;
  ASSERT_TRUE(secure_set("a", "1"));
  ASSERT_TRUE(secure_set("b", "2"));
  // Sealing nothing gives a valid blob, used here as a saved sign-in record.
  auto record = protect_bytes({});
  ASSERT_TRUE(record);
  write_file(home.app_folder() / "session.dat", std::string(record->begin(), record->end()));
  std::filesystem::remove(home.key_file());

  // Trace: values exist, so no key may be made and protection fails with a missing key. a, b and
  // session.dat are moved aside (three files), a new key is made and c is written, leaving one
  // file in kv.
  ASSERT_TRUE(secure_set("c", "3"));
  EXPECT_TRUE(std::filesystem::exists(home.key_file()));
  EXPECT_EQ(get("c"), "3");
  EXPECT_EQ(entries(home.kv_folder()), 1u);
  EXPECT_FALSE(std::filesystem::exists(home.app_folder() / "session.dat"));
  const auto aside = set_aside_files(home);
  ASSERT_EQ(aside.size(), 3u);
  EXPECT_EQ(std::count_if(aside.begin(), aside.end(),
                          [](const auto& p) { return p.filename().string().ends_with("Z-session.dat"); }),
            1);
}

TEST(ProtectedStoreTest, AFolderNamedLikeTheRecordIsNoStoredValue) {
  TempHome home;
  // A folder named session.dat is not a regular file, so it neither blocks a new key nor is set
  // aside, and it stays in place.
  std::filesystem::create_directories(home.app_folder() / "session.dat");
  ASSERT_TRUE(secure_set("a", "1"));
  EXPECT_EQ(get("a"), "1");
  EXPECT_TRUE(std::filesystem::is_directory(home.app_folder() / "session.dat"));
  EXPECT_TRUE(set_aside_files(home).empty());
}

TEST(ProtectedStoreTest, SetAsideNamesCarryTheUtcTime) {
  using namespace std::chrono;
  const std::pair<sys_time<milliseconds>, std::string_view> cases[] = {
      {sys_days{2026y / 12 / 14} + 20h + 55min + 1s + 7ms, "20261214T205501.007Z-x.dat"},
      {sys_days{1999y / 1 / 2}, "19990102T000000.000Z-x.dat"},
  };
  for (const auto& [at, name] : cases) EXPECT_EQ(set_aside_name("x.dat", at), name);
}

// A damaged value under its own key is still gone.
TEST(ProtectedStoreTest, ADamagedValueUnderItsOwnKeyIsDeleted) {
  TempHome home;
  ASSERT_TRUE(secure_set("zvk.token", "value"));
  const auto file = home.kv_folder() / secure_file_name("zvk.token");
  std::string blob = read_file(file);
  // Flips one bit near the end of the blob; under its own key this reads as damaged, so the file
  // is deleted rather than set aside.
  blob[blob.size() - 3] ^= 0x20;
  write_file(file, blob);
  EXPECT_EQ(get("zvk.token"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Without any stored value a lost key is simply made anew.
TEST(ProtectedStoreTest, WithoutValuesAMissingKeyIsMade) {
  TempHome home;
  ASSERT_TRUE(secure_set("a", "1"));
  ASSERT_TRUE(secure_remove("a"));
  // With no value left, a missing key may simply be made again.
  std::filesystem::remove(home.key_file());
  ASSERT_TRUE(secure_set("b", "2"));
  EXPECT_EQ(get("b"), "2");
}

TEST(ProtectedStoreTest, RemoveDeletesThePresentAndAcceptsTheAbsent) {
  TempHome home;
  // Removing a key that was never written succeeds.
  EXPECT_TRUE(secure_remove("never written"));
  ASSERT_TRUE(secure_set("zvk.token", "t"));
  ASSERT_TRUE(secure_remove("zvk.token"));
  EXPECT_FALSE(std::filesystem::exists(home.kv_folder() / secure_file_name("zvk.token")));
  EXPECT_EQ(get("zvk.token"), std::nullopt);
}

TEST(ProtectedStoreTest, FolderWhereTheFileShouldBeIsAStorageErrorEverywhere) {
  TempHome home;
  ASSERT_TRUE(secure_set("warm-up", "creates the key and folders"));
  const auto file = home.kv_folder() / secure_file_name("zvk.token");
  // A non-empty folder at the value's path makes read, write and remove each fail with the
  // system's text, and the folder survives.
  std::filesystem::create_directories(file / "inner");

  auto got = secure_get("zvk.token");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CommandError::storage("Is a directory (os error 21)"));
  auto set = secure_set("zvk.token", "v");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), CommandError::storage("Is a directory (os error 21)"));
  auto removed = secure_remove("zvk.token");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), CommandError::storage("Is a directory (os error 21)"));

  EXPECT_TRUE(std::filesystem::is_directory(file / "inner"));
  // The two entries are the warm-up value and the planted folder.
  EXPECT_EQ(entries(home.kv_folder()), 2u) << "no temporary file left";
}

TEST(ProtectedStoreTest, UnresolvableFolderFailsEveryOperation) {
  TempHome home;
  // With both variables unset the roaming folder cannot be resolved, and every operation, the
  // install id included, reports the same fixed text.
  TempHome::unset("HOME");
  TempHome::unset("XDG_DATA_HOME");
  const auto expected = CommandError::storage("APPDATA not resolvable");
  EXPECT_EQ(secure_get("k").error(), expected);
  EXPECT_EQ(secure_set("k", "v").error(), expected);
  EXPECT_EQ(secure_remove("k").error(), expected);
  EXPECT_EQ(load_or_create_install_id().error(), expected);
}

TEST(ProtectedStoreTest, FolderThatCannotBeCreatedIsAStorageError) {
  TempHome home;
  // A file named data where the folder chain would go makes folder creation fail with the system's
  // text.
  write_file(home.root() / "data", "a file where the folder should be");
  auto got = secure_get("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CommandError::storage("Not a directory (os error 20)"));
}

TEST(ProtectedStoreTest, InvalidUtf8InAValueIsReplaced) {
  TempHome home;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                   // a cut sequence is one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is three
      {"ok \xe2\x82\xac", "ok \xe2\x82\xac"},
  };
  for (const auto& [stored, read] : cases) {
    // Seals the raw bytes and writes the blob straight to k's path, each case replacing the
    // previous one. The read then shows decode_utf8_lossy's replacements, while valid multi-byte
    // text passes unchanged.
    auto blob = protect_bytes({reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()});
    ASSERT_TRUE(blob);
    auto path = secure_path("k");
    ASSERT_TRUE(path);
    write_file(*path, std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
    EXPECT_EQ(get("k"), read);
  }
}

}  // namespace
}  // namespace tessaline::desktop::store
