/*
 * Checks that log lines match exact expected text, that colour only adds escape sequences around
 * the same text, and how the filter read from the level variable decides for each level and
 * target.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "log/log_line.hpp"

namespace tessaline::tunneld::logging {
namespace {

// Builds a time point from microseconds since the Unix epoch, so the fraction shows whole
// microseconds, as in .000042 below.
std::chrono::system_clock::time_point at(std::int64_t unix_micros) {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(unix_micros));
}

TEST(LogLine, GoldenLines) {
  struct Case {
    Level level;
    std::string_view target, message;
    std::vector<Field> fields;
    std::string line;
  } cases[] = {
      {Level::Info, kPipeTarget, "tunneld pipe server listening", {text("pipe", R"(\\.\pipe\tessaline-tunnel)")},
       "2024-02-29T23:59:58.000042Z  INFO tessaline_tunneld::pipe: tunneld pipe server listening "
       "pipe=\"\\\\\\\\.\\\\pipe\\\\tessaline-tunnel\"\n"},
      {Level::Warn, kPipeTarget, "event subscriber lagged", {number("skipped", 12)},
       "2024-02-29T23:59:58.000042Z  WARN tessaline_tunneld::pipe: event subscriber lagged skipped=12\n"},
      {Level::Error, kMainTarget, "pipe server exited with error: Address already in use (os error 98)", {},
       "2024-02-29T23:59:58.000042Z ERROR tessaline_tunneld: pipe server exited with error: Address already in use "
       "(os error 98)\n"},
      {Level::Debug, kPipeTarget, "client connected", {},
       "2024-02-29T23:59:58.000042Z DEBUG tessaline_tunneld::pipe: client connected\n"},
      {Level::Trace, kEngineTarget, "m", {text("name", "a\"b"), display("flavor", "Amnezia"), signed_number("n", -3)},
       "2024-02-29T23:59:58.000042Z TRACE tessaline_tunneld::engine: m name=\"a\\\"b\" flavor=Amnezia n=-3\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    // Fields are passed as a braced list, so the case's field count chooses how many go in; the
    // default branch passes exactly three, the only other count in the table.
    switch (c.fields.size()) {
      case 0: line = format_line(at(1709251198000042), c.level, c.target, c.message, {}, false); break;
      case 1: line = format_line(at(1709251198000042), c.level, c.target, c.message, {c.fields[0]}, false); break;
      default:
        line = format_line(at(1709251198000042), c.level, c.target, c.message, {c.fields[0], c.fields[1], c.fields[2]},
                           false);
    }
    EXPECT_EQ(line, c.line);
  }
}

TEST(LogLine, ColoursOnlyWhenAskedAndSameTextUnderneath) {
  // The same event formatted with and without colour.
  auto coloured = format_line(at(0), Level::Warn, kPipeTarget, "x", {number("k", 1)}, true);
  auto plain = format_line(at(0), Level::Warn, kPipeTarget, "x", {number("k", 1)}, false);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  std::string stripped;
  // Drops each escape sequence from its escape byte up to the next 'm', leaving only the printed
  // text.
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b') {
      i = coloured.find('m', i);
      continue;
    }
    stripped.push_back(coloured[i]);
  }
  EXPECT_EQ(stripped, plain);
  // At time zero the stamp shows six zero digits after the seconds. Levels are right-aligned to
  // five characters, hence two spaces before WARN and INFO but one before ERROR.
  EXPECT_EQ(plain, "1970-01-01T00:00:00.000000Z  WARN tessaline_tunneld::pipe: x k=1\n");
}

// One row gives the variable's value, the event's level and target, and whether the event shows.
struct FilterCase {
  const char* variable;  // nullptr: unset
  Level level;
  std::string_view target;
  bool shown;
};

class LogFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(LogFilter, Decides) {
  // from_variable receives the raw value; nullptr stands for an unset variable.
  auto filter = Filter::from_variable(GetParam().variable);
  EXPECT_EQ(filter.enabled(GetParam().level, GetParam().target), GetParam().shown);
}

// The rows show that an unset variable means info and above and that level names ignore case. A
// value that fails to parse falls back to that same default, so debug is hidden and info shown. A
// target directive without a level shows everything for that target, "off" hides even errors, and
// empty items between commas are skipped.
INSTANTIATE_TEST_SUITE_P(
    Table, LogFilter,
    testing::Values(
        FilterCase{nullptr, Level::Info, kPipeTarget, true},
        FilterCase{nullptr, Level::Debug, kPipeTarget, false},
        FilterCase{"debug", Level::Debug, kEngineTarget, true},
        FilterCase{"debug", Level::Trace, kEngineTarget, false},
        FilterCase{"DEBUG", Level::Debug, kMainTarget, true},
        // one directive that does not parse discards the whole value
        FilterCase{"debug,tessaline_tunneld=loud", Level::Debug, kPipeTarget, false},
        FilterCase{"debug,tessaline_tunneld=loud", Level::Info, kPipeTarget, true},
        FilterCase{"debug,a b", Level::Debug, kPipeTarget, false},
        FilterCase{"\xff", Level::Info, kPipeTarget, true},
        // the most specific target wins
        FilterCase{"warn,tessaline_tunneld::pipe=debug", Level::Debug, kPipeTarget, true},
        FilterCase{"warn,tessaline_tunneld::pipe=debug", Level::Info, kEngineTarget, false},
        FilterCase{"warn,tessaline_tunneld::pipe=debug", Level::Warn, kEngineTarget, true},
        FilterCase{"tessaline_tunneld=trace,tessaline_tunneld::engine=error", Level::Warn, kEngineTarget, false},
        FilterCase{"tessaline_tunneld=trace,tessaline_tunneld::engine=error", Level::Trace, kPipeTarget, true},
        // only target directives: other targets are off
        FilterCase{"tessaline_tunneld::pipe=info", Level::Error, kEngineTarget, false},
        FilterCase{"tessaline_tunneld::pipe", Level::Trace, kPipeTarget, true},
        FilterCase{"off", Level::Error, kMainTarget, false},
        FilterCase{"info,,", Level::Info, kMainTarget, true},
        // set but empty: no directives, errors only
        FilterCase{"", Level::Error, kMainTarget, true},
        FilterCase{"", Level::Warn, kMainTarget, false}));

}  // namespace
}  // namespace tessaline::tunneld::logging
