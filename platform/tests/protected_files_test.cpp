// The machine-wide folder's entries here: owner-only folders and files, never through a link.
#include "tessaline/platform/protected_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "support/immutable_entry.hpp"
#include "support/moved_aside.hpp"
#include "tessaline/platform/os_error.hpp"

namespace tessaline::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::ImmutableEntry;
using testing_support::moved_beside;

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

void write(const fs::path& path, const char* text, mode_t mode) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// Taken with nothing left as it was.
::testing::AssertionResult taken_whole(const Result<TakenTree>& taken) {
  if (!taken) return ::testing::AssertionFailure() << taken.error().message;
  if (!taken->left.empty()) return ::testing::AssertionFailure() << "left: " << taken->left[0].text;
  return ::testing::AssertionSuccess();
}

// A folder left open by an earlier install: every entry below it is made owner-only, a link is
// not followed, and the files stay where they are.
TEST_F(ProtectedFiles, TheWholeDataTreeIsMadeOwnerOnly) {
  const fs::path data = root_ / "Tessaline";
  fs::create_directories(data / "tunnels" / "deeper");
  for (const auto& folder : {data, data / "tunnels", data / "tunnels" / "deeper"}) ::chmod(folder.c_str(), 0755);
  write(data / "tunnels" / "old.conf", "PrivateKey = secret\n", 0644);
  write(data / "tunnels" / "deeper" / "note", "x", 0666);
  write(root_ / "outside", "not ours", 0644);
  fs::create_symlink(root_ / "outside", data / "link");

  ASSERT_TRUE(taken_whole(take_data_tree(data)));
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "tunnels"), 0700u);
  EXPECT_EQ(mode_of(data / "tunnels" / "deeper"), 0700u);
  EXPECT_EQ(mode_of(data / "tunnels" / "old.conf"), 0600u);
  EXPECT_EQ(mode_of(data / "tunnels" / "deeper" / "note"), 0600u);
  EXPECT_EQ(mode_of(root_ / "outside"), 0644u);

  // Missing: made.
  ASSERT_TRUE(taken_whole(take_data_tree(root_ / "fresh")));
  EXPECT_EQ(mode_of(root_ / "fresh"), 0700u);
}

// A planted tree deeper than the walk goes is locked as far as the walk goes and does not make
// the folder unusable: the service's own entries are still made its own.
TEST_F(ProtectedFiles, ATreeDeeperThanTheWalkLeavesTheFolderUsable) {
  const fs::path data = root_ / "Tessaline";
  fs::path deep = data / "leftover";
  for (int level = 0; level < 40; ++level) deep /= "d";
  fs::create_directories(deep);
  ::chmod((data / "leftover").c_str(), 0755);
  fs::create_directories(data / "tunnels");
  ::chmod((data / "tunnels").c_str(), 0755);

  ASSERT_TRUE(taken_whole(take_data_tree(data)));
  EXPECT_EQ(mode_of(data / "leftover"), 0700u);
  EXPECT_EQ(mode_of(data / "tunnels"), 0700u);
}

// A folder another user made is not reused: it is moved aside, locked, and made anew.
TEST_F(ProtectedFiles, ADataFolderSomeoneElseMadeIsMovedAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  const fs::path data = root_ / "Tessaline";
  fs::create_directories(data);
  write(data / "planted", "x", 0644);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);

  ASSERT_TRUE(taken_whole(take_data_tree(data)));
  EXPECT_TRUE(fs::is_empty(data));
  EXPECT_EQ(mode_of(data), 0700u);
  const auto aside = moved_beside(data);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(mode_of(aside[0]), 0700u);
  EXPECT_EQ(mode_of(aside[0] / "planted"), 0600u);
}

// A file that also has a name outside keeps its mode and owner: only its name in our folder goes.
// One that is the folder's own name is moved aside with it, untouched.
TEST_F(ProtectedFiles, AFileWithANameOutsideIsNeverReset) {
  const fs::path outside = root_ / "outside";
  write(outside, "not ours", 0644);
  const fs::path data = root_ / "Tessaline";
  fs::create_directories(data / "tunnels");
  fs::create_hard_link(outside, data / "tunnels" / "planted.conf");

  ASSERT_TRUE(taken_whole(take_data_tree(data)));
  EXPECT_EQ(mode_of(outside), 0644u);
  EXPECT_FALSE(fs::exists(data / "tunnels" / "planted.conf"));

  fs::remove_all(data);
  fs::create_hard_link(outside, data);
  ASSERT_TRUE(taken_whole(take_data_tree(data)));
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(mode_of(outside), 0644u);
}

// A second name of a file outside that cannot be removed (here: its folder is immutable) is left
// as it was and named, and so is only that path; the rest of the tree is taken.
TEST_F(ProtectedFiles, AnEntryThatCannotBeTakenIsLeftAsItWasAndNamed) {
  const fs::path outside = root_ / "outside";
  write(outside, "not ours", 0644);
  const fs::path data = root_ / "Tessaline";
  fs::create_directories(data / "tunnels");
  ::chmod((data / "tunnels").c_str(), 0700);
  write(data / "notes", "ours", 0644);
  fs::create_hard_link(outside, data / "tunnels" / "link.conf");
  ImmutableEntry stuck(data / "tunnels");
  if (!stuck.set()) GTEST_SKIP() << "the file system has no immutable flag";

  const auto taken = take_data_tree(data);
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_EQ(taken->left.size(), 1u);
  EXPECT_EQ(taken->left[0].relative, "tunnels/link.conf");
  EXPECT_EQ(taken->left[0].text, (data / "tunnels" / "link.conf").string() +
                                     " has another name and cannot be removed: " + os_error_text(EPERM));
  EXPECT_EQ(mode_of(data / "notes"), 0600u);
  EXPECT_EQ(mode_of(outside), 0644u);
  for (const char* path : {"tunnels/link.conf", "tunnels/link.conf/below"})
    EXPECT_TRUE(taken->in_the_way(path)) << path;
  for (const char* path : {"tunnels", "tunnels/home.conf", "tunnels/link.conf2", "notes", "tunneld.log"}) {
    EXPECT_FALSE(taken->in_the_way(path)) << path;
  }

  stuck.release();
  ASSERT_TRUE(taken_whole(take_data_tree(data)));
  EXPECT_FALSE(fs::exists(data / "tunnels" / "link.conf"));
  EXPECT_EQ(mode_of(outside), 0644u);
}

// A file where the folder should be (anyone may make one beside it) is moved aside, and the
// folder made.
TEST_F(ProtectedFiles, AFileWhereTheDataFolderShouldBeIsMovedAside) {
  const fs::path data = root_ / "Tessaline";
  write(data, "planted", 0644);

  ASSERT_TRUE(taken_whole(take_data_tree(data)));
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(mode_of(data), 0700u);
  const auto aside = moved_beside(data);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(mode_of(aside[0]), 0600u);
}

// The names the service keeps, as the tunnel service gives them.
constexpr KeptName kKept[] = {{"tunnels", EntryKind::Folder},
                              {"tunnels/*.conf", EntryKind::File},
                              {"tunneld.log", EntryKind::File}};


// Planted at a name the service uses, before the folder was ours, an entry of the wrong kind is
// moved aside, locked, so that the service can make its own; entries of the right kind, and
// names the service does not use, stay where they are.
TEST_F(ProtectedFiles, AnEntryOfTheWrongKindAtAKeptNameIsMovedAside) {
  enum class Plant { File, Folder, Link };
  struct Case {
    const char* name;
    Plant plant;
  };
  const Case cases[] = {
      {"tunnels", Plant::File},           {"tunnels", Plant::Link},     {"tunneld.log", Plant::Folder},
      {"tunneld.log", Plant::Link},       {"tunnels/home.conf", Plant::Folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = root_ / "Tessaline";
    fs::remove_all(data);
    fs::create_directories(data / "tunnels");
    const fs::path planted = data / c.name;
    fs::remove(planted);
    if (c.plant == Plant::File) write(planted, "planted", 0644);
    if (c.plant == Plant::Folder) {
      fs::create_directories(planted);
      write(planted / "inside", "planted", 0644);
    }
    if (c.plant == Plant::Link) fs::create_symlink(root_ / "elsewhere", planted);

    ASSERT_TRUE(taken_whole(take_data_tree(data, kKept)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
    const auto aside = moved_beside(planted);
    ASSERT_EQ(aside.size(), 1u);
    switch (c.plant) {
      case Plant::File: EXPECT_EQ(mode_of(aside[0]), 0600u); break;
      case Plant::Folder: EXPECT_EQ(mode_of(aside[0] / "inside"), 0600u); break;
      case Plant::Link: EXPECT_TRUE(fs::is_symlink(aside[0])); break;
    }
  }

  const fs::path data = root_ / "Tessaline";
  fs::remove_all(data);
  fs::create_directories(data / "tunnels" / "notes");
  fs::create_directories(data / "tunnels" / ".conf");
  write(data / "tunnels" / "home.conf", "PrivateKey = secret\n", 0644);
  write(data / "tunneld.log", "earlier\n", 0644);
  ASSERT_TRUE(taken_whole(take_data_tree(data, kKept)));
  EXPECT_EQ(mode_of(data / "tunnels" / "home.conf"), 0600u);
  EXPECT_EQ(mode_of(data / "tunneld.log"), 0600u);
  EXPECT_TRUE(fs::is_directory(data / "tunnels" / "notes"));
  EXPECT_TRUE(fs::is_directory(data / "tunnels" / ".conf"));
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 2);
}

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
