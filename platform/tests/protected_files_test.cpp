// The machine-wide folder's entries here: owner-only folders and files, never through a link.
#include "tessaline/platform/protected_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace tessaline::platform {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

class ProtectedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tessaline-protected-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(ProtectedFiles, FoldersAreMadeOrMadeOwnerOnlyAgain) {
  const fs::path data = root_ / "ProgramData" / "Tessaline";
  ASSERT_TRUE(make_protected_dir(data));
  EXPECT_EQ(mode_of(data), 0700u);
  fs::permissions(data, fs::perms(0755));
  ASSERT_TRUE(make_protected_dir(data));
  EXPECT_EQ(mode_of(data), 0700u);

  // A link or a file where the folder should be is refused; the link's target is left alone.
  fs::create_directories(root_ / "elsewhere");
  fs::permissions(root_ / "elsewhere", fs::perms(0755));
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "linked");
  const auto linked = make_protected_dir(root_ / "linked");
  ASSERT_FALSE(linked);
  EXPECT_EQ(mode_of(root_ / "elsewhere"), 0755u);
  std::ofstream(root_ / "file") << "x";
  const auto file = make_protected_dir(root_ / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().value(), ENOTDIR);
}

TEST_F(ProtectedFiles, FilesAreWrittenOwnerOnlyAndReadOnlyWhenPlain) {
  const fs::path conf = root_ / "home.conf";
  ASSERT_TRUE(write_protected_file(conf, "PrivateKey = secret\n"));
  EXPECT_EQ(mode_of(conf), 0600u);
  EXPECT_EQ(read_plain_file(conf).value(), "PrivateKey = secret\n");

  // A link at the target is replaced, never written through.
  std::ofstream(root_ / "target") << "not ours";
  fs::create_symlink(root_ / "target", root_ / "away.conf");
  const auto through_link = read_plain_file(root_ / "away.conf");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().value(), ELOOP);
  ASSERT_TRUE(write_protected_file(root_ / "away.conf", "ours"));
  EXPECT_EQ(fs::symlink_status(root_ / "away.conf").type(), fs::file_type::regular);
  EXPECT_EQ(read_plain_file(root_ / "target").value(), "not ours");

  fs::create_directories(root_ / "dir");
  const auto dir = read_plain_file(root_ / "dir");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().value(), EISDIR);
}

}  // namespace
}  // namespace tessaline::platform
