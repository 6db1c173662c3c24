/*
 * Checks shell_stands_for_user against a table of shell tokens compared with the program's own,
 * which is elevated. A shell is accepted only when its SID equals the own SID exactly, its session
 * is the same and it is not elevated. A SID that merely starts the same is refused.
 */
#include "../desktop_identity.hpp"

#include <gtest/gtest.h>

namespace tessaline::platform::win {
namespace {

TEST(DesktopIdentity, TheShellStandsForTheUserOnlyAsTheSameUnelevatedUserInTheSameSession) {
  const TokenIdentity own{L"S-1-5-21-1-2-3-1001", 1, true};
  const struct {
    const char* name;
    TokenIdentity shell;
    bool accepted;
  } cases[] = {
      {"same user and session, unelevated", {L"S-1-5-21-1-2-3-1001", 1, false}, true},
      {"another user", {L"S-1-5-21-1-2-3-1002", 1, false}, false},
      {"a user whose SID only starts the same", {L"S-1-5-21-1-2-3-10011", 1, false}, false},
      {"another session", {L"S-1-5-21-1-2-3-1001", 2, false}, false},
      {"an elevated shell", {L"S-1-5-21-1-2-3-1001", 1, true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_stands_for_user(own, c.shell), c.accepted) << c.name;
}

}  // namespace
}  // namespace tessaline::platform::win
