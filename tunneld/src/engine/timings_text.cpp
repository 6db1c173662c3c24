/*
 * Turns the environment's timings text into a Timings, starting from the defaults and overwriting
 * one field per entry. Entries are split at commas, cut at their first '=' and trimmed of spaces.
 * The first bad entry ends the parse with an error text, so a partly good string yields no timings
 * at all.
 */
#include "engine/timings_text.hpp"

#include <charconv>
#include <cstdint>

namespace tessaline::tunneld {
namespace {

// Only spaces are trimmed, not tabs or line ends.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<Timings, std::string> parse_timings(std::string_view text) {
  Timings timings;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view entry = trim(text.substr(0, comma));
    // The last entry has no comma after it, so the rest becomes empty and the loop ends; a
    // trailing or doubled comma leaves an empty entry that the next check skips.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (entry.empty()) continue;
    const auto eq = entry.find('=');
    const std::string_view name = trim(entry.substr(0, eq));
    // An entry without '=' gets an empty value, which the check below rejects.
    const std::string_view value_text = eq == std::string_view::npos ? std::string_view{} : trim(entry.substr(eq + 1));
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(value_text.data(), value_text.data() + value_text.size(), value);
    // Rejected: an empty value, no digits, trailing characters (for "500ms" from_chars stops after
    // 500, so end falls short), a number too big for int64, zero and negatives.
    if (value_text.empty() || ec != std::errc{} || end != value_text.data() + value_text.size() || value <= 0) {
      return std::unexpected("\"" + std::string(name) + "\" needs a positive whole number");
    }
    // One number serves both kinds: milliseconds for the duration fields, and raw seconds for the
    // two *_seconds fields.
    const std::chrono::milliseconds ms{value};
    if (name == "handshake_poll") {
      timings.handshake_poll = ms;
    } else if (name == "handshake_deadline") {
      timings.handshake_deadline = ms;
    } else if (name == "watchdog_period") {
      timings.watchdog_period = ms;
    } else if (name == "stale_after_seconds") {
      timings.stale_after_seconds = value;
    } else if (name == "reinstall_gap_seconds") {
      timings.reinstall_gap_seconds = value;
    } else if (name == "reinstall_pause") {
      timings.reinstall_pause = ms;
    } else if (name == "stats_period") {
      timings.stats_period = ms;
    } else if (name == "connect_answer_limit") {
      timings.connect_answer_limit = ms;
    } else if (name == "endpoint_lookup_limit") {
      timings.endpoint_lookup_limit = ms;
    } else {
      // Any name outside this chain is an error, not ignored.
      return std::unexpected("unknown timing \"" + std::string(name) + "\"");
    }
  }
  return timings;
}

}  // namespace tessaline::tunneld
