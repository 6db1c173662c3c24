/*
 * Checks the XDG base-directory lookups. roaming_app_data_dir is run against a table of HOME and
 * XDG_DATA_HOME combinations. The state and config folders are checked against their own variables
 * and their home defaults. Each test holds a TempHome guard while it sets and unsets variables.
 */
#include "tessaline/platform/user_folders.hpp"

#include <gtest/gtest.h>

#include "temp_user_home.hpp"

namespace tessaline::platform {
namespace {

using tessaline::testing::TempHome;

struct FolderCase {
  const char* name;
  const char* home;       // null: unset
  const char* xdg_data;   // null: unset
  // nullopt means the lookup must report no folder at all.
  std::optional<std::string> roaming;
};

TEST(UserFoldersTest, RoamingFolderFollowsTheXdgRules) {
  TempHome guard;
  // An XDG variable counts only when it is absolute and non-empty, and it is enough even without
  // HOME. Otherwise HOME/.local/share is used, and a relative or missing HOME yields nothing.
  const FolderCase cases[] = {
      {"variable wins", "/home/u", "/data", "/data"},
      {"home default", "/home/u", nullptr, "/home/u/.local/share"},
      {"empty variable ignored", "/home/u", "", "/home/u/.local/share"},
      {"relative variable ignored", "/home/u", "rel/data", "/home/u/.local/share"},
      {"nothing usable", nullptr, nullptr, std::nullopt},
      {"relative home", "home/u", nullptr, std::nullopt},
      {"variable without home", nullptr, "/data", "/data"},
  };
  for (const auto& c : cases) {
    // All cases share one loop, so the trace tags each failure with the case it came from.
    SCOPED_TRACE(c.name);
    // Both variables are set or unset in every case, so nothing carries over from the case before.
    c.home ? TempHome::set("HOME", c.home) : TempHome::unset("HOME");
    c.xdg_data ? TempHome::set("XDG_DATA_HOME", c.xdg_data) : TempHome::unset("XDG_DATA_HOME");
    const auto got = roaming_app_data_dir();
    if (c.roaming) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->string(), *c.roaming);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(UserFoldersTest, LocalAndConfigFoldersHaveTheirOwnVariables) {
  TempHome guard;
  TempHome::set("HOME", "/home/u");
  TempHome::unset("XDG_STATE_HOME");
  TempHome::unset("XDG_CONFIG_HOME");
  // Without XDG_STATE_HOME the local folder falls back to HOME/.local/state, not the .local/share
  // used for roaming data.
  EXPECT_EQ(local_app_data_dir()->string(), "/home/u/.local/state");
  EXPECT_EQ(user_config_dir()->string(), "/home/u/.config");
  // Once set, each variable replaces its home default outright.
  TempHome::set("XDG_STATE_HOME", "/state");
  TempHome::set("XDG_CONFIG_HOME", "/config");
  EXPECT_EQ(local_app_data_dir()->string(), "/state");
  EXPECT_EQ(user_config_dir()->string(), "/config");
}

}  // namespace
}  // namespace tessaline::platform
