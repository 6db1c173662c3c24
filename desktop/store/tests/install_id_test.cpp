/*
 * Tests the installation id inside a temporary home. They cover how parse_install_id treats file
 * content and the shape of fresh ids. They also cover how load_or_create_install_id keeps,
 * replaces or fails on the file.
 */
#include "tessaline/desktop/store/install_id.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "temp_user_home.hpp"

namespace tessaline::desktop::store {
namespace {

using tessaline::testing::TempHome;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(InstallIdTest, AnyNonBlankTrimmedTextIsTheId) {
  const std::string id = "3f2b8c1e-9a4d-4e6f-b1c2-0d9e8f7a6b5c";
  // Each pair is file content and the id expected. Blanks are trimmed at both ends only, any other
  // non-blank text is kept as it stands, and blank or non-UTF-8 content gives no id.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {id, id},
      {id + "\n", id},
      {" \t" + id + "\r\n", id},
      {"\xc2\xa0" + id + "\xe3\x80\x80", id},  // Unicode blanks are trimmed too
      {"3F2B8C1E-9A4D-4E6F-B1C2-0D9E8F7A6B5C", "3F2B8C1E-9A4D-4E6F-B1C2-0D9E8F7A6B5C"},
      {"", std::nullopt},
      {" \r\n\t", std::nullopt},
      {"\xe2\x80\xa8\xe2\x80\x83", std::nullopt},  // only Unicode blanks
      {"not-a-uuid", "not-a-uuid"},
      {"3f2b8c1e-9a4d-1e6f-b1c2-0d9e8f7a6b5c", "3f2b8c1e-9a4d-1e6f-b1c2-0d9e8f7a6b5c"},  // version 1
      {"3f2b8c1e9a4d4e6fb1c20d9e8f7a6b5c", "3f2b8c1e9a4d4e6fb1c20d9e8f7a6b5c"},
      {" " + id + " x\n", id + " x"},
      {"h\xc3\xa9llo", "h\xc3\xa9llo"},
      {id + "\xff", std::nullopt},  // not UTF-8
  };
  for (const auto& [content, expected] : cases) EXPECT_EQ(parse_install_id(content), expected) << content;
}

TEST(InstallIdTest, NewIdsAreRandomVersion4) {
  // Lowercase hex in 8-4-4-4-12 groups, version digit 4, variant digit 8, 9, a or b.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const auto a = new_install_id();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, new_install_id());
}

TEST(InstallIdTest, CreatedOnceThenKept) {
  TempHome home;
  const auto file = home.app_folder() / "install_id";
  auto first = load_or_create_install_id();
  ASSERT_TRUE(first);
  EXPECT_EQ(read_file(file), *first) << "bare text, no line end";
  struct stat info {};
  // The atomic write must leave the file readable and writable by its owner only.
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(load_or_create_install_id(), first);

  // Once the file is gone a new random id is made, so it differs from the first.
  std::filesystem::remove(file);
  auto second = load_or_create_install_id();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
}

TEST(InstallIdTest, FileContentDecides) {
  TempHome home;
  const std::string id = "3f2b8c1e-9a4d-4e6f-b1c2-0d9e8f7a6b5c";
  struct Case {
    std::string content;
    bool kept;  // the id is the trimmed content and the file stays untouched
  };
  const Case cases[] = {
      {id + "\r\n", true}, {"", false}, {"   ", false}, {"\xff\xfe", false},
  };
  std::filesystem::create_directories(home.app_folder());
  const auto file = home.app_folder() / "install_id";
  // Each case overwrites the same file; when the content is not kept, the file is replaced by a
  // fresh id that itself parses.
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary) << c.content;
    SCOPED_TRACE(c.content);
    auto got = load_or_create_install_id();
    ASSERT_TRUE(got);
    if (c.kept) {
      EXPECT_EQ(*got, id);
      EXPECT_EQ(read_file(file), c.content);
    } else {
      EXPECT_TRUE(parse_install_id(*got)) << *got;
      EXPECT_EQ(read_file(file), *got);
    }
  }
}

// Another form of id is this installation's device on the panel: replacing it would use up a
// device slot.
TEST(InstallIdTest, AnIdOfAnotherFormIsKeptAndTheFileLeftAlone) {
  TempHome home;
  std::filesystem::create_directories(home.app_folder());
  const auto file = home.app_folder() / "install_id";
  std::ofstream(file, std::ios::binary) << "  device-7 legacy\n";
  // Blanks are trimmed from the returned id while the file keeps its exact bytes, line end
  // included.
  EXPECT_EQ(load_or_create_install_id(), "device-7 legacy");
  EXPECT_EQ(read_file(file), "  device-7 legacy\n");
}

// A crash between creating and renaming the temporary leaves it behind; a later run with the
// same process id must still start.
TEST(InstallIdTest, LeftoverTemporariesDoNotStopTheStart) {
  TempHome home;
  std::filesystem::create_directories(home.app_folder());
  // Plants 200 empty files named like temporaries of this process, numbered 0 to 199; the atomic
  // write must still find a name of its own.
  for (int n = 0; n < 200; ++n) {
    std::ofstream(home.app_folder() / ("install_id.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n))) << "";
  }
  auto id = load_or_create_install_id();
  ASSERT_TRUE(id) << debug_text(id.error());
  EXPECT_EQ(read_file(home.app_folder() / "install_id"), *id);
}

TEST(InstallIdTest, UnwritableFileIsAStorageError) {
  TempHome home;
  // A non-empty folder at the file's path makes both the read and the replace fail; the error
  // carries the system's text.
  std::filesystem::create_directories(home.app_folder() / "install_id" / "inner");
  auto got = load_or_create_install_id();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CommandError::storage("Is a directory (os error 21)"));
}

}  // namespace
}  // namespace tessaline::desktop::store
