/*
 * Tests the file helpers inside a TempHome. Atomic writes are checked in replace mode and in
 * create-only mode, private folders are created with their parents, and a file is zero-filled in
 * place. Each test checks the resulting modes and the error codes, which are the system's errno
 * values. Entry counts in the folder confirm that no temporary file stays behind.
 */
#include "tessaline/platform/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "temp_user_home.hpp"

namespace tessaline::platform {
namespace {

namespace fs = std::filesystem;
using tessaline::testing::TempHome;

// Reads in binary mode so zero bytes and exact lengths survive, as the zero-fill test needs.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Counts the folder's direct entries, which is how the tests detect leftover temporaries.
std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(FilesTest, ReplaceWritesAPrivateFileAndLeavesNoTemporary) {
  TempHome home;
  const fs::path file = home.root() / "value";
  ASSERT_TRUE(write_file_atomically(file, "first, longer"));
  // The shorter second write must not keep the tail of the longer first one.
  ASSERT_TRUE(write_file_atomically(file, "second"));
  EXPECT_EQ(read(file), "second");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(entries_in(home.root()), 1u);
}

TEST(FilesTest, CreateNewLeavesAnExistingFileAlone) {
  TempHome home;
  const fs::path file = home.root() / "marker";
  ASSERT_TRUE(write_file_atomically(file, "1", WriteMode::CreateNew));
  auto again = write_file_atomically(file, "2", WriteMode::CreateNew);
  ASSERT_FALSE(again);
  // The second create-only write fails with EEXIST and leaves the first content in place.
  EXPECT_EQ(again.error().value(), EEXIST);
  EXPECT_EQ(read(file), "1");
  EXPECT_EQ(entries_in(home.root()), 1u);
}

// A crash leaves a temporary behind; the next write neither trips over it nor keeps it.
TEST(FilesTest, LeftoverTemporariesNeitherCollideNorStay) {
  TempHome home;
  const fs::path file = home.root() / "install_id";
  // Names of the old pid-and-counter form, for this very process.
  for (int n = 0; n < 200; ++n) {
    // 200 leftovers carry this process's pid with counters 0 to 199, so the next write must pick a
    // temporary name outside them.
    std::ofstream(home.root() / ("install_id.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n))) << "x";
  }
  ASSERT_TRUE(write_file_atomically(file, "id"));
  EXPECT_EQ(read(file), "id");
  // 200 recent leftovers plus the file make 201, because fresh temporaries are kept.
  EXPECT_EQ(entries_in(home.root()), 201u) << "fresh temporaries may be another writer's";

  // Ages every entry by one hour so the leftovers count as old.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& entry : fs::directory_iterator(home.root())) fs::last_write_time(entry.path(), long_ago);
  std::ofstream(home.root() / "other.tmp-1") << "not ours to judge";
  fs::last_write_time(home.root() / "other.tmp-1", long_ago);
  ASSERT_TRUE(write_file_atomically(file, "id2"));
  // The 200 old leftovers of install_id are removed, leaving install_id and the other file's
  // temporary, which makes 2.
  EXPECT_EQ(entries_in(home.root()), 2u);
  EXPECT_TRUE(fs::exists(home.root() / "other.tmp-1"));
}

TEST(FilesTest, FailuresAreTheSystemsErrors) {
  TempHome home;
  // The child keeps the directory from being removed or replaced.
  fs::create_directories(home.root() / "dir" / "inner");
  auto over_dir = write_file_atomically(home.root() / "dir", "x");
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(over_dir.error().value(), EISDIR);
  EXPECT_EQ(entries_in(home.root()), 1u);
  auto missing = read_file(home.root() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value(), ENOENT);
  std::ofstream(home.root() / "file") << "x";
  // A plain file as a parent makes folder creation fail with ENOTDIR.
  auto under_file = create_private_dirs(home.root() / "file" / "sub");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().value(), ENOTDIR);
}

TEST(FilesTest, PrivateFoldersWithTheirParents) {
  TempHome home;
  const fs::path deep = home.root() / "a" / "b" / "c";
  ASSERT_TRUE(create_private_dirs(deep));
  for (const fs::path& dir : {home.root() / "a", home.root() / "a" / "b", deep}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
  }
  // Creating folders that already exist succeeds.
  ASSERT_TRUE(create_private_dirs(deep));
}

TEST(FilesTest, ZeroFillKeepsTheLength) {
  TempHome home;
  const fs::path file = home.root() / "secret";
  std::ofstream(file) << std::string(5000, 's');
  zero_fill_file(file);
  EXPECT_EQ(read(file), std::string(5000, '\0'));
  // The suffix "ret" matches "secret", and a missing folder yields an empty list rather than an
  // error.
  EXPECT_EQ(files_with_suffix(home.root(), "ret"), std::vector<fs::path>{file});
  EXPECT_TRUE(files_with_suffix(home.root() / "missing", "ret").empty());
}

}  // namespace
}  // namespace tessaline::platform
