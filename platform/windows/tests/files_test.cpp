// The one safe write on Windows and the file primitives around it.
#include "tessaline/platform/files.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "tessaline/platform/desktop_user.hpp"

namespace tessaline::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder under the temp directory, named by process id and a counter, so
// tests and parallel runs share no files. The folder is removed, with errors ignored, when the
// object goes out of scope.
class TempFolder {
 public:
  TempFolder() {
    static int counter = 0;
    root_ = fs::temp_directory_path() /
            ("tessaline-files-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++));
    fs::create_directories(root_);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; a file that cannot be opened gives an empty string.
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  // Sorted, so comparisons do not depend on the order in which the directory lists its entries.
  std::sort(out.begin(), out.end());
  return out;
}

// Moves the last-write time back an hour, so that write_file_atomically treats the leftover
// temporary as stale.
void age_by_an_hour(const fs::path& path) {
  HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER time{};
  time.LowPart = now.dwLowDateTime;
  time.HighPart = now.dwHighDateTime;
  // FILETIME counts 100-nanosecond ticks, so one hour is 3600 × 10,000,000 = 36,000,000,000 ticks,
  // taken from the 64-bit value.
  time.QuadPart -= 3600ULL * 10'000'000ULL;
  const FILETIME old{time.LowPart, time.HighPart};
  // Only the last-write time is set; the null creation and access times are left as they were.
  EXPECT_TRUE(::SetFileTime(file, nullptr, nullptr, &old));
  ::CloseHandle(file);
}

TEST(WindowsFiles, ReplaceTakesThePlaceOfTheOldFileAndLeavesNoTemporary) {
  TempFolder folder;
  const fs::path file = folder.root() / "value";
  ASSERT_TRUE(write_file_atomically(file, "first, longer"));
  // Shorter content with a NUL inside: none of the earlier, longer text may remain, and the write
  // must not stop at the NUL.
  ASSERT_TRUE(write_file_atomically(file, std::string("sec\0nd", 6)));
  EXPECT_EQ(read(file), std::string("sec\0nd", 6));
  ASSERT_TRUE(write_file_atomically(file, ""));
  EXPECT_EQ(read(file), "");
  // After three replacements only the target is left, with no temporary beside it.
  EXPECT_EQ(names_in(folder.root()), std::vector<std::string>{"value"});
}

TEST(WindowsFiles, CreateNewLeavesAnExistingFileAlone) {
  TempFolder folder;
  const fs::path file = folder.root() / "marker";
  ASSERT_TRUE(write_file_atomically(file, "1", WriteMode::CreateNew));
  auto again = write_file_atomically(file, "2", WriteMode::CreateNew);
  ASSERT_FALSE(again);
  // CreateNew refuses an existing target with ERROR_ALREADY_EXISTS and leaves both its content and
  // the folder unchanged.
  EXPECT_EQ(again.error().value(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(read(file), "1");
  EXPECT_EQ(names_in(folder.root()), std::vector<std::string>{"marker"});
}

// A crash leaves a temporary behind: the next write removes this target's old ones, and leaves
// fresh ones (another writer may be at work) and other files' alone.
TEST(WindowsFiles, LeftoverTemporariesOfTheTargetAreRemovedOnceStale) {
  TempFolder folder;
  const fs::path file = folder.root() / "install_id";
  // Temporaries are named "<target>.tmp-<suffix>"; other.tmp-old belongs to another target, so it
  // must stay even once it is aged.
  for (const char* name : {"install_id.tmp-old1", "install_id.tmp-old2", "install_id.tmp-fresh", "other.tmp-old"}) {
    std::ofstream(folder.root() / name) << "left by a crash";
  }
  for (const char* name : {"install_id.tmp-old1", "install_id.tmp-old2", "other.tmp-old"}) {
    age_by_an_hour(folder.root() / name);
  }
  ASSERT_TRUE(write_file_atomically(file, "id"));
  EXPECT_EQ(read(file), "id");
  // Only the aged temporaries of install_id are gone; the fresh one may belong to a writer still
  // at work.
  EXPECT_EQ(names_in(folder.root()), (std::vector<std::string>{"install_id", "install_id.tmp-fresh", "other.tmp-old"}));
}

TEST(WindowsFiles, FailuresAreTheSystemsErrorsAndLeaveNothingBehind) {
  TempFolder folder;
  fs::create_directories(folder.root() / "dir" / "inner");
  // Writing over a folder fails with ERROR_ACCESS_DENIED, and the folder and its contents stay.
  auto over_dir = write_file_atomically(folder.root() / "dir", "x");
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(over_dir.error().value(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(names_in(folder.root()), std::vector<std::string>{"dir"});
  EXPECT_TRUE(fs::is_directory(folder.root() / "dir" / "inner"));

  auto in_missing = write_file_atomically(folder.root() / "missing" / "file", "x");
  ASSERT_FALSE(in_missing);
  // A missing parent folder is not created: the write fails with ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(in_missing.error().value(), ERROR_PATH_NOT_FOUND);

  auto missing = read_file(folder.root() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value(), ERROR_FILE_NOT_FOUND);
  // Reading a folder fails as well; its error code is not checked.
  EXPECT_FALSE(read_file(folder.root() / "dir"));

  std::ofstream(folder.root() / "file") << "x";
  // A path that passes through a regular file cannot be made into folders.
  EXPECT_FALSE(create_private_dirs(folder.root() / "file" / "sub"));
  auto removed = delete_file(folder.root() / "missing");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().value(), ERROR_FILE_NOT_FOUND);
}

TEST(WindowsFiles, FoldersExistenceAndZeroFill) {
  TempFolder folder;
  const fs::path deep = folder.root() / "a" / "b" / "c";
  ASSERT_TRUE(create_private_dirs(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  // Calling create_private_dirs again on existing folders succeeds.
  ASSERT_TRUE(create_private_dirs(deep));
  EXPECT_TRUE(entry_exists(deep));
  EXPECT_FALSE(entry_exists(folder.root() / "nothing"));

  const fs::path secret = deep / "secret.dat";
  std::ofstream(secret, std::ios::binary) << std::string(5000, 's');
  EXPECT_TRUE(entry_exists(secret));
  // zero_fill_file overwrites the content with zero bytes and keeps its length of 5000.
  zero_fill_file(secret);
  EXPECT_EQ(read(secret), std::string(5000, '\0'));
  zero_fill_file(deep);  // a folder is left alone
  // files_with_suffix returns full paths of the matching files, and a missing folder gives an
  // empty list rather than an error.
  EXPECT_EQ(files_with_suffix(deep, ".dat"), std::vector<fs::path>{secret});
  EXPECT_TRUE(files_with_suffix(folder.root() / "missing", ".dat").empty());
  ASSERT_TRUE(delete_file(secret));
  EXPECT_FALSE(entry_exists(secret));
}

// The program runs as the signed-in user: nobody to hand anything to.
TEST(WindowsDesktopUser, TheProgramIsTheUserItself) {
  TempFolder folder;
  // With no other desktop user, both hand-over calls fail as well.
  EXPECT_FALSE(other_desktop_user().has_value());
  EXPECT_FALSE(hand_to_desktop_user(folder.root()));
  EXPECT_FALSE(hand_tree_to_desktop_user(folder.root()));
}

}  // namespace
}  // namespace tessaline::platform
