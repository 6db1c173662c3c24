/*
 * Checks the small text helpers against tables of inputs and exact expected outputs.
 */
#include <gtest/gtest.h>

#include "tessaline/common/debug_text.hpp"
#include "tessaline/common/line.hpp"

namespace tessaline {
namespace {

// Any run of trailing \r and \n goes, in any order, while a \r inside the text and trailing blanks
// stay, and "" gives "".
TEST(TrimLineEnd, RemovesEveryTrailingCarriageReturnAndLineFeed) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"abc\n", "abc"}, {"abc\r\n", "abc"}, {"abc\r\n\r\n\n\r", "abc"}, {"\r", ""}, {"", ""},
      {"a\rb\n", "a\rb"}, {"  \n", "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_line_end(c.in), c.out) << c.in;
}

TEST(Utf8, AcceptsWellFormedAndRejectsEverythingElse) {
  struct Case {
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xE2\x80\x94", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xFF", false},
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE2\x28\xA1", false},      // bad continuation
  };
  // PrintToString shows the bytes escaped, so a failing case stays readable.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quoted(R"(C:\ProgramData\Tessaline)"), R"("C:\\ProgramData\\Tessaline")");
  EXPECT_EQ(debug_quoted("a\"b\n\t\r"), R"("a\"b\n\t\r")");
  EXPECT_EQ(debug_quoted(std::string_view("\x01\x7f\0", 3)), R"("\u{1}\u{7f}\0")");
  // Non-ASCII UTF-8 is written raw, not escaped.
  EXPECT_EQ(debug_quoted("s\xC3\xA3o"), "\"s\xC3\xA3o\"");
}

}  // namespace
}  // namespace tessaline

#include "tessaline/common/json_value.hpp"

namespace tessaline::json {
namespace {

// Whole values still get ".0" (1.0, 100000.0), while 1e20 and 1e-7 take exponent form.
TEST(FloatText, ShowsAFractionOrExponentAlways) {
  struct Case {
    double value;
    std::string_view text;
  } cases[] = {{1.0, "1.0"}, {1.5, "1.5"}, {100000.0, "100000.0"}, {-2.0, "-2.0"},
               {1e20, "1e20"}, {1.8446744073709552e19, "1.8446744073709552e19"}, {1e-7, "1e-7"}};
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text);
}

}  // namespace
}  // namespace tessaline::json
