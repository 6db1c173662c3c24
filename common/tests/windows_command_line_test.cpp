// Quoting of command-line arguments and the parser that reads them back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessaline/common/windows_command_line.hpp"

namespace tessaline {
namespace {

struct QuoteCase {
  std::string argument;
  std::string quoted;
};

class QuoteArgument : public ::testing::TestWithParam<QuoteCase> {};

// Each case checks both the exact quoted text and that joining and splitting give the arguments
// back.
TEST_P(QuoteArgument, WritesTheArgumentSoTheParserGivesItBack) {
  const auto& c = GetParam();
  EXPECT_EQ(quote_argument(c.argument), c.quoted);
  // As an argument after a program, the parser returns exactly the original.
  const std::vector<std::string> args{"prog", c.argument};
  // The argument comes after "prog" because the program name is parsed by a different rule that
  // takes backslashes literally.
  EXPECT_EQ(split_command_line(join_command_line(args)), args);
}

// Only arguments that are empty or hold a blank, tab, newline, vertical tab or quote get quotes.
// Backslashes are doubled only when a quote follows them, whether an escaped quote or the closing
// one: `a\\"b` gives four backslashes then \", `dir with blank\` ends in \\", and the unquoted
// `plain\path\` keeps one.
INSTANTIATE_TEST_SUITE_P(
    Table, QuoteArgument,
    ::testing::Values(QuoteCase{"/tunnelservice", "/tunnelservice"},
                      QuoteCase{R"(C:\ProgramData\Tessaline\tunnels\home.conf)",
                                R"(C:\ProgramData\Tessaline\tunnels\home.conf)"},
                      QuoteCase{R"(C:\Program Files\Tessaline\x.exe)", R"("C:\Program Files\Tessaline\x.exe")"},
                      QuoteCase{"", R"("")"}, QuoteCase{"a\tb", "\"a\tb\""}, QuoteCase{"a\nb", "\"a\nb\""},
                      QuoteCase{"a\vb", "\"a\vb\""}, QuoteCase{R"(say "hi")", R"("say \"hi\"")"},
                      QuoteCase{R"(a\\"b)", R"("a\\\\\"b")"}, QuoteCase{R"(dir with blank\)", R"("dir with blank\\")"},
                      QuoteCase{R"(trailing\\ x\\)", R"("trailing\\ x\\\\")"},
                      QuoteCase{R"(plain\path\)", R"(plain\path\)"}, QuoteCase{"\"", R"("\"")"}));

TEST(SplitCommandLine, FollowsTheParserRules) {
  using V = std::vector<std::string>;
  // The program name takes backslashes literally and ends at a blank outside quotes.
  EXPECT_EQ(split_command_line(R"("C:\Program Files\a.exe" /tunnelservice C:\x\home.conf)"),
            (V{R"(C:\Program Files\a.exe)", "/tunnelservice", R"(C:\x\home.conf)"}));
  EXPECT_EQ(split_command_line(R"(C:\a\b.exe   x  "y z"   )"), (V{R"(C:\a\b.exe)", "x", "y z"}));
  // Three backslashes before a quote give one backslash and a literal quote; two before a closing
  // quote give one backslash; backslashes before any other character stay as they are.
  EXPECT_EQ(split_command_line(R"(p a\\\"b "c\\" d\e)"), (V{"p", R"(a\"b)", R"(c\)", R"(d\e)"}));
  // Two quotes inside a quoted part give one literal quote, and a lone "" is an empty argument.
  EXPECT_EQ(split_command_line(R"(p "a""b" "")"), (V{"p", R"(a"b)", ""}));
  EXPECT_EQ(split_command_line("p"), (V{"p"}));
}

}  // namespace
}  // namespace tessaline
