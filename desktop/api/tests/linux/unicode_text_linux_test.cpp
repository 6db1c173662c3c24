// A case mapping that Wine's tables lack, so it is checked here only: the capital sharp s.

#include <gtest/gtest.h>

#include "tessaline/desktop/api/unicode_text.hpp"

namespace tessaline::desktop::api {
namespace {

TEST(UnicodeText, TheCapitalSharpSIsLowered) { EXPECT_EQ(to_lower_unicode("\xE1\xBA\x9E"), "\xC3\x9F"); }

}  // namespace
}  // namespace tessaline::desktop::api
