#include <gtest/gtest.h>

#include "tessaline/platform/environment.hpp"

namespace tessaline::platform {
namespace {

// The runtime choice tells "set to nothing" from "not set": the user's "" is a choice too.
TEST(Environment, AVariableSetToNothingIsPresentAndAnUnsetOneIsNot) {
  EXPECT_FALSE(environment_variable_present("TESSALINE_TEST_NEVER_SET_7F3A"));
  ASSERT_TRUE(set_environment_path("TESSALINE_TEST_EMPTY_7F3A", ""));
  EXPECT_TRUE(environment_variable_present("TESSALINE_TEST_EMPTY_7F3A"));
  ASSERT_TRUE(set_environment_path("TESSALINE_TEST_FOLDER_7F3A", std::filesystem::path("webview2")));
  EXPECT_TRUE(environment_variable_present("TESSALINE_TEST_FOLDER_7F3A"));
}

}  // namespace
}  // namespace tessaline::platform
