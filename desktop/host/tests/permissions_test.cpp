/*
 * Tests the permission tables for the window "main": their sizes and order, the allow or refusal
 * text for plug-in commands from each window, and the opener's address scope.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <optional>
#include <string>

#include "permissions.hpp"

namespace tessaline::desktop::host {
namespace {

TEST(Permissions, TablesHoldTheGrantedAndTheKnownCommands) {
  // The counts are fixed, so adding or removing a command in either table makes this test fail
  // until they are updated.
  EXPECT_EQ(allowed_commands().size(), 119u);
  EXPECT_EQ(known_commands().size(), 209u);
  // Sorted order is what makes binary_search valid below, where each allowed command must also be
  // a known one.
  EXPECT_TRUE(std::ranges::is_sorted(allowed_commands()));
  EXPECT_TRUE(std::ranges::is_sorted(known_commands()));
  for (std::string_view key : allowed_commands()) {
    EXPECT_TRUE(std::ranges::binary_search(known_commands(), key)) << key;
  }
}

struct PermissionCase {
  const char* command;
  const char* window;
  std::optional<std::string> refusal;
};

void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.command << " from " << c.window; }

class PermissionCheck : public testing::TestWithParam<PermissionCase> {};

// A nullopt refusal means the call is allowed; otherwise the exact refusal text must match.
TEST_P(PermissionCheck, AllowsOrRefusesWithTheFrameworkText) {
  const PermissionCase& c = GetParam();
  EXPECT_EQ(check_permission(c.command, c.window), c.refusal);
}

// Known commands left out of the grants, and granted ones called from any window other than
// "main", get "not allowed by ACL". Names missing from the known table, including the case variant
// "Minimize", get "not found". toggle_maximize is refused even though internal_toggle_maximize is
// granted.
INSTANTIATE_TEST_SUITE_P(
    Cases, PermissionCheck,
    testing::Values(
        PermissionCase{"plugin:window|minimize", "main", std::nullopt},
        PermissionCase{"plugin:window|internal_toggle_maximize", "main", std::nullopt},
        PermissionCase{"plugin:window|start_dragging", "main", std::nullopt},
        PermissionCase{"plugin:event|listen", "main", std::nullopt},
        PermissionCase{"plugin:shell|open", "main", std::nullopt},
        PermissionCase{"plugin:window|close", "main", "Command plugin:window|close not allowed by ACL"},
        PermissionCase{"plugin:window|set_size", "main", "Command plugin:window|set_size not allowed by ACL"},
        PermissionCase{"plugin:window|toggle_maximize", "main", "Command plugin:window|toggle_maximize not allowed by ACL"},
        PermissionCase{"plugin:store|get", "main", "Command plugin:store|get not allowed by ACL"},
        PermissionCase{"plugin:global-shortcut|register", "main",
                       "Command plugin:global-shortcut|register not allowed by ACL"},
        PermissionCase{"plugin:shell|execute", "main", "Command plugin:shell|execute not allowed by ACL"},
        PermissionCase{"plugin:window|minimize", "other", "Command plugin:window|minimize not allowed by ACL"},
        PermissionCase{"plugin:window|Minimize", "main", "Command plugin:window|Minimize not found"},
        PermissionCase{"plugin:nothing|here", "main", "Command plugin:nothing|here not found"}));

struct ScopeCase {
  const char* url;
  bool allowed;
};

void PrintTo(const ScopeCase& c, std::ostream* os) { *os << c.url; }

class OpenerScope : public testing::TestWithParam<ScopeCase> {};

TEST_P(OpenerScope, AcceptsOnlyTheFourPatterns) { EXPECT_EQ(matches_opener_scope(GetParam().url), GetParam().allowed); }

INSTANTIATE_TEST_SUITE_P(Cases, OpenerScope,
                         testing::Values(ScopeCase{"mailto:help@example.com", true}, ScopeCase{"tel:+123", true},
                                         ScopeCase{"http://example.com", true}, ScopeCase{"https://example.com/x", true},
                                         ScopeCase{"file:///etc/passwd", false}, ScopeCase{"HTTPS://example.com", false},
                                         ScopeCase{"javascript:alert(1)", false}));

}  // namespace
}  // namespace tessaline::desktop::host
