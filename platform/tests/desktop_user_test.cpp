/*
 * Tests root working for a desktop user through the sudo variables. The fixture gives the
 * temporary home to uid 65534 and sets SUDO_UID and SUDO_GID to that uid. Tests then expect
 * other_desktop_user, create_private_dirs, write_file_atomically and hand_tree_to_desktop_user to
 * hand ownership to that user. A root-owned home makes no user the other desktop user. Each test
 * is skipped unless it runs as root.
 */
#include "tessaline/platform/desktop_user.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tessaline/platform/files.hpp"
#include "temp_user_home.hpp"

namespace tessaline::platform {
namespace {

namespace fs = std::filesystem;
using tessaline::testing::TempHome;

// The uid that the fixture's SUDO variables name, as the text "65534".
constexpr std::uint32_t kNobody = 65534;

// lstat reads a symbolic link's own owner, not its target's, which the link checks below rely on.
std::uint32_t owner_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_uid;
}

// Root running for "nobody" in a home that belongs to nobody, as a desktop user's start with
// full rights does.
class ActingForAUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    ASSERT_EQ(::chown(home_.root().c_str(), kNobody, kNobody), 0);
    ::setenv("SUDO_UID", "65534", 1);
    ::setenv("SUDO_GID", "65534", 1);
    ::unsetenv("PKEXEC_UID");
  }
  void TearDown() override {
    ::unsetenv("SUDO_UID");
    ::unsetenv("SUDO_GID");
  }
  TempHome home_;
};

TEST_F(ActingForAUser, FoldersAndFilesMadeInTheUsersHomeBelongToTheUser) {
  ASSERT_TRUE(other_desktop_user());
  EXPECT_EQ(other_desktop_user()->uid, kNobody);
  const fs::path state = home_.root() / ".local" / "state";
  ASSERT_TRUE(create_private_dirs(state / "app"));
  // Every level that create_private_dirs made, including .local, must belong to the user.
  for (const fs::path& dir : {home_.root() / ".local", state, state / "app"}) EXPECT_EQ(owner_of(dir), kNobody) << dir;
  ASSERT_TRUE(write_file_atomically(state / "app" / "file", "x"));
  EXPECT_EQ(owner_of(state / "app" / "file"), kNobody);
}

// Root's own home (the usual sudo set-up, or a home only root may read) is nobody else's.
TEST_F(ActingForAUser, ARootOwnedHomeActsForNobody) {
  ASSERT_EQ(::chown(home_.root().c_str(), 0, 0), 0);
  fs::permissions(home_.root(), fs::perms::owner_all);
  EXPECT_FALSE(other_desktop_user());
  ASSERT_TRUE(create_private_dirs(home_.root() / ".local" / "state"));
  // The folder is left to root because root owns the home.
  EXPECT_EQ(owner_of(home_.root() / ".local" / "state"), 0u);
}

// What the web engine made as root is handed back; a link is changed itself, never followed.
TEST_F(ActingForAUser, TheProfileTreeIsHandedBackWithoutFollowingLinks) {
  const fs::path profile = home_.root() / "profile";
  ASSERT_TRUE(create_private_dirs(profile));
  ASSERT_EQ(owner_of(profile), kNobody);
  fs::create_directories(profile / "EBWebView" / "Default" / "localstorage");
  std::ofstream(profile / "EBWebView" / "Default" / "localstorage" / "db") << "x";
  // A root-owned file outside the profile, next to the home, that a followed link would reach.
  const fs::path outside = fs::path(home_.root()).parent_path() / ("tessaline-outside-" + std::to_string(::getpid()));
  std::ofstream(outside) << "root's";
  fs::create_symlink(outside, profile / "EBWebView" / "escape");
  fs::create_directory_symlink("/etc", profile / "EBWebView" / "etc");

  EXPECT_FALSE(hand_tree_to_desktop_user(profile));
  for (const fs::path& entry : {profile / "EBWebView", profile / "EBWebView" / "Default",
                                profile / "EBWebView" / "Default" / "localstorage" / "db",
                                profile / "EBWebView" / "escape"}) {
    // The escape link itself is given to the user.
    EXPECT_EQ(owner_of(entry), kNobody) << entry;
  }
  // The link targets keep root as owner, which shows the links were not followed.
  EXPECT_EQ(owner_of(outside), 0u);
  EXPECT_EQ(owner_of("/etc/passwd"), 0u);
  fs::remove(outside);
}

TEST_F(ActingForAUser, AFolderThatIsNotTheUsersIsNotHandedOver) {
  fs::create_directories(home_.root() / "roots" / "inner");
  // The folder was made by root directly rather than through create_private_dirs, so root owns it.
  EXPECT_FALSE(hand_tree_to_desktop_user(home_.root() / "roots"));
  // The child keeps root as owner, so nothing under the refused folder was changed.
  EXPECT_EQ(owner_of(home_.root() / "roots" / "inner"), 0u);
}

}  // namespace
}  // namespace tessaline::platform
