#include "tessaline/platform/protected_data.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string_view>

#include <gtest/gtest.h>

#include "temp_user_home.hpp"

namespace tessaline::platform {
namespace {

using tessaline::testing::TempHome;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(ProtectedDataTest, RoundTripWithAPrivateKeyFile) {
  TempHome home;
  for (std::string_view text : {std::string_view(""), std::string_view("token"), std::string_view("\xc3\xa9\0x", 4)}) {
    auto blob = protect_data(bytes_of(text));
    ASSERT_TRUE(blob) << blob.error().message;
    EXPECT_EQ(blob->size(), text.size() + 37);  // version, key id, nonce and tag around the text
    auto plain = unprotect_data(*blob);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(*plain, bytes_of(text));
  }
  EXPECT_EQ(protected_data_key_path(), home.key_file());
  EXPECT_EQ(std::filesystem::file_size(home.key_file()), 32u);
  EXPECT_EQ(mode_of(home.key_file()), 0600);
  EXPECT_EQ(mode_of(home.key_file().parent_path()), 0700);
}

TEST(ProtectedDataTest, SameTextGivesDifferentBlobs) {
  TempHome home;
  auto a = protect_data(bytes_of("same"));
  auto b = protect_data(bytes_of("same"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(ProtectedDataTest, ForeignOrDamagedBlobsAreNotAuthentic) {
  TempHome home;
  auto blob = protect_data(bytes_of("secret value"));
  ASSERT_TRUE(blob);
  Bytes flipped = *blob;
  flipped[flipped.size() / 2] ^= 0x01;
  Bytes truncated(blob->begin(), blob->end() - 1);
  Bytes other_version = *blob;
  other_version[0] = 3;
  const Bytes cases[] = {bytes_of("random bytes"), Bytes{}, flipped, truncated, other_version};
  for (const auto& foreign : cases) {
    auto plain = unprotect_data(foreign);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, ProtectedDataError::Kind::NotAuthentic);
  }
}

// The blob names its key: under another key it is kept for later, not taken for damage.
TEST(ProtectedDataTest, ABlobOfAnotherKeyIsToldApart) {
  TempHome home;
  auto blob = protect_data(bytes_of("mine"));
  ASSERT_TRUE(blob);
  std::filesystem::remove(home.key_file());
  ASSERT_TRUE(protect_data(bytes_of("makes a new key")));
  auto plain = unprotect_data(*blob);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, ProtectedDataError::Kind::OtherKey);
}

TEST(ProtectedDataTest, AMissingKeyIsNotMadeWhenForbidden) {
  TempHome home;
  auto blob = protect_data(bytes_of("x"), KeyCreation::Forbidden);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().kind, ProtectedDataError::Kind::KeyMissing);
  EXPECT_FALSE(std::filesystem::exists(home.key_file()));
  ASSERT_TRUE(protect_data(bytes_of("x")));
  EXPECT_TRUE(protect_data(bytes_of("y"), KeyCreation::Forbidden)) << "an existing key is used";
}

// A key that is gone, or has a folder in its place, will not open what it protected again; it is
// told apart from a blob that is damaged. Reading makes nothing; a new key moves the folder aside.
// (A key that cannot be read for now is an Io failure: see the store's tests, which need a user
// that file modes bind.)
TEST(ProtectedDataTest, AKeyThatIsGoneOrInTheWayIsMissing) {
  TempHome home;
  auto blob = protect_data(bytes_of("kept"));
  ASSERT_TRUE(blob);

  std::filesystem::remove(home.key_file());
  auto missing = unprotect_data(*blob);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ProtectedDataError::Kind::KeyMissing);
  EXPECT_FALSE(std::filesystem::exists(home.key_file())) << "reading must not make a new key";

  std::filesystem::create_directory(home.key_file());
  auto directory = unprotect_data(*blob);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind, ProtectedDataError::Kind::KeyMissing);
  auto forbidden = protect_data(bytes_of("x"), KeyCreation::Forbidden);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().kind, ProtectedDataError::Kind::KeyMissing);
  EXPECT_TRUE(std::filesystem::is_directory(home.key_file()));

  auto fresh = protect_data(bytes_of("x"));
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_TRUE(std::filesystem::is_regular_file(home.key_file()));
  EXPECT_TRUE(unprotect_data(*fresh));
  std::size_t moved = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home.key_file().parent_path())) {
    moved += entry.is_directory() && entry.path().filename().string().starts_with("user.key.moved-") ? 1 : 0;
  }
  EXPECT_EQ(moved, 1u);
}

// A key file that reads but holds no key is a lost key: nothing opens, and a new key is made in
// its place only where that is allowed.
TEST(ProtectedDataTest, AKeyFileThatHoldsNoKeyIsALostKey) {
  for (const std::string& content : {std::string("short"), std::string(), std::string(33, 'k')}) {
    TempHome home;
    auto blob = protect_data(bytes_of("kept"));
    ASSERT_TRUE(blob);
    std::ofstream(home.key_file(), std::ios::binary | std::ios::trunc) << content;

    auto plain = unprotect_data(*blob);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, ProtectedDataError::Kind::KeyMissing) << content.size();
    auto forbidden = protect_data(bytes_of("x"), KeyCreation::Forbidden);
    ASSERT_FALSE(forbidden);
    EXPECT_EQ(forbidden.error().kind, ProtectedDataError::Kind::KeyMissing) << content.size();
    EXPECT_EQ(std::filesystem::file_size(home.key_file()), content.size()) << "left as it was";

    auto fresh = protect_data(bytes_of("new"));
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(std::filesystem::file_size(home.key_file()), 32u);
    EXPECT_EQ(mode_of(home.key_file()), 0600);
    EXPECT_TRUE(unprotect_data(*fresh));
  }
}

TEST(ProtectedDataTest, NoFolderForTheKey) {
  TempHome home;
  TempHome::unset("HOME");
  TempHome::unset("XDG_STATE_HOME");
  EXPECT_FALSE(protected_data_key_path());
  auto blob = protect_data(bytes_of("x"));
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().kind, ProtectedDataError::Kind::Io);
}

}  // namespace
}  // namespace tessaline::platform
