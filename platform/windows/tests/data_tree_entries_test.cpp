// Entries of the data folder that the service's start must not reset where they are, under Wine:
// a file that has a second name outside the folder (its access list and attributes are that
// name's too), a file where the folder should be (any user may make one in the machine-wide
// folder), an entry of the wrong kind at a name the service uses, and an entry that cannot be
// taken at all, which is left as it was and named.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../security.hpp"
#include "../wide.hpp"
#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/protected_files.hpp"

namespace tessaline::platform {
namespace {

namespace fs = std::filesystem;

// Removes a tree through the long form of its path: a plain one cannot reach what lies deeper than
// 260 characters, which would stay for a later run of the same process id. A link is removed
// itself, never followed.
void remove_tree(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring entry = path + L"\\" + name;
      const bool folder = found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
      if (folder && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        remove_tree(entry);
      } else if (folder) {
        ::RemoveDirectoryW(entry.c_str());
      } else {
        ::DeleteFileW(entry.c_str());
      }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  }
  ::RemoveDirectoryW(path.c_str());
}

struct Root {
  fs::path path = fs::temp_directory_path() / ("tessaline-entries-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  Root() { fs::create_directories(path); }
  ~Root() { remove_tree(L"\\\\?\\" + path.wstring()); }
};

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The names the service keeps, as the tunnel service gives them.
constexpr KeptName kKept[] = {{"tunnels", EntryKind::Folder},
                              {"tunnels/*.conf", EntryKind::File},
                              {"tunneld.log", EntryKind::File}};

// Taken with nothing left as it was.
::testing::AssertionResult taken_whole(const Result<TakenTree>& taken) {
  if (!taken) return ::testing::AssertionFailure() << taken.error().message;
  if (!taken->left.empty()) return ::testing::AssertionFailure() << "left: " << taken->left[0].text;
  return ::testing::AssertionSuccess();
}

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

// A file of someone else's beside the data folder, and its owner, access list and attributes
// before the start.
struct Outside {
  fs::path path;
  std::wstring before;
  DWORD attributes;
  explicit Outside(const Root& root, bool read_only = false) : path(root.path / "outside.txt") {
    write(path, "not ours\n");
    if (read_only) ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
    before = owner_and_access(path);
    attributes = ::GetFileAttributesW(path.c_str());
  }
  ~Outside() { ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL); }
  bool untouched() const {
    return owner_and_access(path) == before && ::GetFileAttributesW(path.c_str()) == attributes &&
           read(path) == "not ours\n";
  }
};

std::vector<fs::path> moved_aside(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.path().filename().wstring().starts_with(L"Tessaline.moved-")) found.push_back(entry.path());
  return found;
}

// Read-only or not: the system refuses to delete a read-only name whatever the caller's rights,
// yet clearing the attribute for good would change the outside file.
TEST(WindowsDataTreeEntries, AFileWithANameOutsideKeepsItsAccessListAndLeavesOurFolder) {
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    Root root;
    const Outside outside(root, read_only);
    ASSERT_EQ((outside.attributes & FILE_ATTRIBUTE_READONLY) != 0, read_only);
    const fs::path tree = root.path / "Tessaline";
    fs::create_directories(tree / "tunnels");
    ASSERT_TRUE(::CreateHardLinkW((tree / "tunnels" / "planted.conf").c_str(), outside.path.c_str(), nullptr));
    ASSERT_TRUE(::CreateHardLinkW((tree / "tunneld.log").c_str(), outside.path.c_str(), nullptr));

    ASSERT_TRUE(taken_whole(take_data_tree(tree, kKept)));
    EXPECT_TRUE(outside.untouched()) << owner_and_access(outside.path);
    EXPECT_FALSE(fs::exists(tree / "tunnels" / "planted.conf"));
    EXPECT_FALSE(fs::exists(tree / "tunneld.log"));
    EXPECT_TRUE(fs::is_directory(tree / "tunnels"));
  }
}

// One that cannot be removed (held open without delete sharing) is left as it was and named, and
// so is only that path: the rest of the tree is taken. Once let go, the next take removes it.
TEST(WindowsDataTreeEntries, AnEntryThatCannotBeTakenIsLeftAsItWasAndNamed) {
  Root root;
  const Outside outside(root, true);
  const fs::path tree = root.path / "Tessaline";
  fs::create_directories(tree / "tunnels");
  write(tree / "tunnels" / "home.conf", "PrivateKey = secret\n");
  const fs::path link = tree / "tunnels" / "Link.conf";
  ASSERT_TRUE(::CreateHardLinkW(link.c_str(), outside.path.c_str(), nullptr));
  win::OwnedHandle held(::CreateFileW(link.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held.valid());

  const auto taken = take_data_tree(tree, kKept);
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_EQ(taken->left.size(), 1u);
  EXPECT_EQ(taken->left[0].relative, "tunnels/link.conf");
  EXPECT_EQ(taken->left[0].text, win::from_wide(link.wstring()) + " has another name and cannot be removed: " +
                                     os_error_text(ERROR_SHARING_VIOLATION));
  for (const char* path : {"tunnels/link.conf", "TUNNELS/LINK.CONF", "tunnels/link.conf/below"}) {
    EXPECT_TRUE(taken->in_the_way(path)) << path;
  }
  for (const char* path : {"tunnels", "tunnels/home.conf", "tunnels/link.confx", "tunneld.log"}) {
    EXPECT_FALSE(taken->in_the_way(path)) << path;
  }
  ASSERT_TRUE(write_protected_file(root.path / "protected", "x"));
  EXPECT_EQ(owner_and_access(tree / "tunnels" / "home.conf"), owner_and_access(root.path / "protected"));
  EXPECT_TRUE(outside.untouched()) << owner_and_access(outside.path);

  held.reset();
  ASSERT_TRUE(taken_whole(take_data_tree(tree, kKept)));
  EXPECT_FALSE(fs::exists(link));
  EXPECT_TRUE(outside.untouched()) << owner_and_access(outside.path);
}

// A planted tree deeper than a plain path reaches (260 characters) is taken all the same: its
// entries reset, a second name of a read-only file outside removed.
TEST(WindowsDataTreeEntries, ATreeDeeperThanAPlainPathIsTaken) {
  Root root;
  const Outside outside(root, true);
  const fs::path tree = root.path / "Tessaline";
  fs::create_directories(tree);
  std::wstring deep = L"\\\\?\\" + tree.wstring();
  for (int level = 0; deep.size() < 400; ++level) {
    deep += L"\\deeper-than-a-plain-path-" + std::to_wstring(level);
    ASSERT_TRUE(::CreateDirectoryW(deep.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
  }
  {
    win::OwnedHandle file(::CreateFileW((deep + L"\\note").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_TRUE(file.valid());
  }
  ASSERT_TRUE(::CreateHardLinkW((deep + L"\\planted").c_str(), outside.path.c_str(), nullptr));

  ASSERT_TRUE(taken_whole(take_data_tree(tree, kKept)));
  EXPECT_EQ(::GetFileAttributesW((deep + L"\\planted").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(::GetFileAttributesW((deep + L"\\note").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(outside.untouched()) << owner_and_access(outside.path);
}

TEST(WindowsDataTreeEntries, AFolderMovedAsideKeepsItsNameOutsideUntouched) {
  Root root;
  const Outside outside(root);
  // A file where the folder should be is someone else's, and so is its other name.
  const fs::path tree = root.path / "Tessaline";
  ASSERT_TRUE(::CreateHardLinkW(tree.c_str(), outside.path.c_str(), nullptr));

  ASSERT_TRUE(taken_whole(take_data_tree(tree)));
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

  ASSERT_TRUE(taken_whole(take_data_tree(tree)));
  EXPECT_TRUE(fs::is_directory(tree));
  const auto aside = moved_aside(root.path);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read(aside[0]), "planted\n");
  // The folder is then usable: a tunnel file goes into it.
  EXPECT_TRUE(make_protected_dir(tree / "tunnels"));
  EXPECT_TRUE(write_protected_file(tree / "tunnels" / "t.conf", "x"));
}


std::vector<fs::path> moved_beside(const fs::path& entry) {
  std::vector<fs::path> found;
  for (const auto& other : fs::directory_iterator(entry.parent_path()))
    if (other.path().filename().wstring().starts_with(entry.filename().wstring() + L".moved-")) found.push_back(other.path());
  return found;
}

// Planted before the folder was ours, at a name the service uses in any letter case: moved
// aside, locked, so the service can make its own there.
TEST(WindowsDataTreeEntries, AnEntryOfTheWrongKindAtAKeptNameIsMovedAside) {
  struct Case {
    const wchar_t* name;
    bool folder;  // else a file
  };
  for (const Case& c : {Case{L"tunnels", false}, Case{L"TUNNELS", false}, Case{L"tunneld.log", true},
                        Case{L"tunnels\\home.conf", true}}) {
    SCOPED_TRACE(win::from_wide(c.name));
    Root root;
    const fs::path tree = root.path / "Tessaline";
    fs::create_directories(tree);
    if (std::wstring_view(c.name).starts_with(L"tunnels\\")) fs::create_directories(tree / "tunnels");
    const fs::path planted = tree / c.name;
    if (c.folder) {
      fs::create_directories(planted);
      write(planted / "inside", "planted\n");
    } else {
      write(planted, "planted\n");
    }

    ASSERT_TRUE(taken_whole(take_data_tree(tree, kKept)));
    EXPECT_FALSE(fs::exists(planted));
    const auto aside = moved_beside(planted);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(c.folder ? aside[0] / "inside" : aside[0]), "planted\n");
    // The name is free for the service's own entry.
    if (c.folder) {
      EXPECT_TRUE(write_protected_file(planted, "ours"));
    } else {
      EXPECT_TRUE(make_protected_dir(planted));
    }
  }
}

// One held open without delete sharing cannot be moved: it is left, named with what it is.
TEST(WindowsDataTreeEntries, AnEntryInTheWayThatCannotBeMovedIsNamed) {
  Root root;
  const fs::path tree = root.path / "Tessaline";
  fs::create_directories(tree);
  write(tree / "tunnels", "planted\n");
  win::OwnedHandle held(::CreateFileW((tree / "tunnels").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held.valid());

  const auto taken = take_data_tree(tree, kKept);
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_EQ(taken->left.size(), 1u);
  EXPECT_TRUE(taken->in_the_way("tunnels/home.conf"));
  EXPECT_EQ(taken->left[0].text, win::from_wide((tree / "tunnels").wstring()) +
                                     " is a file where a folder should be, and cannot be moved aside: " +
                                     os_error_text(ERROR_SHARING_VIOLATION));
  held.reset();
  ASSERT_TRUE(taken_whole(take_data_tree(tree, kKept)));
  EXPECT_EQ(moved_beside(tree / "tunnels").size(), 1u);
}

}  // namespace
}  // namespace tessaline::platform
