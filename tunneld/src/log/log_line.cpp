/*
 * Renders one event as a line: UTC timestamp, padded level name, target with a colon, message,
 * then name=value fields, ending in a line feed. With colour on, ANSI codes dim the time, target
 * and equals signs, colour the level and italicise field names, each reset right after.
 */
#include "log_line.hpp"

#include <fmt/format.h>

namespace tessaline::tunneld::logging {
namespace {

// Both tables are indexed by the Level value, Trace first; the names are padded to five characters
// so the messages line up.
constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view kLevelColours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

void append_time(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto micros = time_point_cast<microseconds>(time);
  // Flooring to days gives the date, and the rest of the time point is the time of day down to the
  // microsecond.
  auto day = floor<days>(micros);
  year_month_day date{day};
  hh_mm_ss<microseconds> clock{micros - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                 clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colour) {
  std::string out;
  out.reserve(64 + target.size() + message.size());
  auto index = static_cast<std::size_t>(level);
  if (colour) out += kDim;
  append_time(out, time);
  if (colour) out += kReset;
  out.push_back(' ');
  if (colour) out += kLevelColours[index];
  out += kLevelNames[index];
  if (colour) out += kReset;
  out.push_back(' ');
  if (colour) out += kDim;
  out += target;
  out.push_back(':');
  if (colour) out += kReset;
  out.push_back(' ');
  out += message;
  for (const auto& field : fields) {
    out.push_back(' ');
    if (colour) out += kItalic;
    out += field.name;
    if (colour) out += kReset;
    if (colour) out += kDim;
    out.push_back('=');
    if (colour) out += kReset;
    // The value goes in as the field helpers built it, with no further escaping.
    out += field.value;
  }
  out.push_back('\n');
  return out;
}

}  // namespace tessaline::tunneld::logging
