// Entries of the data folder that the service's start must not reset where they are, under Wine:
// a file that has a second name outside the folder (its access list is that name's too), and a
// file where the folder should be (any user may make one in the machine-wide folder).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../security.hpp"
#include "../wide.hpp"
#include "tessaline/platform/protected_files.hpp"

namespace tessaline::platform {
namespace {

namespace fs = std::filesystem;

struct Root {
  fs::path path = fs::temp_directory_path() / ("tessaline-entries-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  Root() { fs::create_directories(path); }
  ~Root() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::wstring owner_and_access(const fs::path& path) {
  win::OwnedHandle entry(::CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
  if (!entry.valid()) return L"(cannot open)";
  return win::owner_and_access_text(entry.get()).value_or(L"(unreadable)");
}

// A file of someone else's beside the data folder, and its owner and access list before the start.
struct Outside {
  fs::path path;
  std::wstring before;
  explicit Outside(const Root& root) : path(root.path / "outside.txt") {
    write(path, "not ours\n");
    before = owner_and_access(path);
  }
  bool untouched() const { return owner_and_access(path) == before && read(path) == "not ours\n"; }
};

std::vector<fs::path> moved_aside(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.path().filename().wstring().starts_with(L"Tessaline.moved-")) found.push_back(entry.path());
  return found;
}

TEST(WindowsDataTreeEntries, AFileWithANameOutsideKeepsItsAccessListAndLeavesOurFolder) {
  Root root;
  const Outside outside(root);
  const fs::path tree = root.path / "Tessaline";
  fs::create_directories(tree / "tunnels");
  ASSERT_TRUE(::CreateHardLinkW((tree / "tunnels" / "planted.conf").c_str(), outside.path.c_str(), nullptr));
  ASSERT_TRUE(::CreateHardLinkW((tree / "tunneld.log").c_str(), outside.path.c_str(), nullptr));

  ASSERT_TRUE(take_data_tree(tree));
  EXPECT_TRUE(outside.untouched()) << owner_and_access(outside.path);
  EXPECT_FALSE(fs::exists(tree / "tunnels" / "planted.conf"));
  EXPECT_FALSE(fs::exists(tree / "tunneld.log"));
  EXPECT_TRUE(fs::is_directory(tree / "tunnels"));
}

TEST(WindowsDataTreeEntries, AFolderMovedAsideKeepsItsNameOutsideUntouched) {
  Root root;
  const Outside outside(root);
  // A file where the folder should be is someone else's, and so is its other name.
  const fs::path tree = root.path / "Tessaline";
  ASSERT_TRUE(::CreateHardLinkW(tree.c_str(), outside.path.c_str(), nullptr));

  ASSERT_TRUE(take_data_tree(tree));
  EXPECT_TRUE(fs::is_directory(tree));
  EXPECT_TRUE(outside.untouched()) << owner_and_access(outside.path);
  const auto aside = moved_aside(root.path);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read(aside[0]), "not ours\n");
}

TEST(WindowsDataTreeEntries, AFileWhereTheFolderShouldBeIsMovedAsideAndTheFolderMade) {
  Root root;
  const fs::path tree = root.path / "Tessaline";
  write(tree, "planted\n");

  ASSERT_TRUE(take_data_tree(tree));
  EXPECT_TRUE(fs::is_directory(tree));
  const auto aside = moved_aside(root.path);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read(aside[0]), "planted\n");
  // The folder is then usable: a tunnel file goes into it.
  EXPECT_TRUE(make_protected_dir(tree / "tunnels"));
  EXPECT_TRUE(write_protected_file(tree / "tunnels" / "t.conf", "x"));
}

}  // namespace
}  // namespace tessaline::platform
