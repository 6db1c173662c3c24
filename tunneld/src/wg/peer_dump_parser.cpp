/*
 * Reads the first peer's latest handshake and byte counters from the tool's tab-separated dump.
 * parse_peer_dump splits the output with split_lines and skips the first line. It splits each
 * later line with split_tabs and reads fields 4, 5 and 6 through parse_number, which accepts only
 * a sign and plain digits.
 */
#include "wg/peer_dump_parser.hpp"

#include <charconv>
#include <limits>
#include <type_traits>
#include <vector>

#include "wg/lines.hpp"

namespace tessaline::tunneld::wg {
namespace {

// There is always at least one field: an empty line gives one empty field, and two tabs in a row
// give an empty field between them.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const auto tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return fields;
}

// An optional sign followed by one or more ASCII digits and nothing else.
template <class T>
std::optional<T> parse_number(std::string_view field, bool allow_minus) {
  bool negative = false;
  // A '+' is always accepted, but a '-' only when allow_minus is set; a lone sign is rejected by
  // the empty check below.
  if (!field.empty() && (field.front() == '+' || (allow_minus && field.front() == '-'))) {
    negative = field.front() == '-';
    field.remove_prefix(1);
  }
  if (field.empty()) return std::nullopt;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude as unsigned so that the most negative value still fits.
  std::uint64_t magnitude = 0;
  // A value above 2^64-1 makes from_chars report out of range, and the result is none.
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), magnitude);
  if (ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
  if constexpr (std::is_signed_v<T>) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (negative) {
      // For int64_t, a magnitude of 9223372036854775808 with a minus sign yields the minimum
      // value, and one more yields none.
      if (magnitude > max + 1) return std::nullopt;
      return magnitude == max + 1 ? std::numeric_limits<T>::min() : -static_cast<T>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<T>(magnitude);
  } else {
    return static_cast<T>(magnitude);
  }
}

}  // namespace

std::optional<PeerStats> parse_peer_dump(std::string_view output) {
  const auto lines = split_lines(output);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto fields = split_tabs(lines[i]);
    // Lines with fewer than seven fields, such as a blank trailing line, are passed over.
    if (fields.size() < 7) continue;
    const auto handshake = parse_number<std::int64_t>(fields[4], true);
    const auto rx = parse_number<std::uint64_t>(fields[5], false);
    const auto tx = parse_number<std::uint64_t>(fields[6], false);
    // The first line with enough fields decides: an unreadable number there gives none, and later
    // peers are not tried.
    if (!handshake || !rx || !tx) return std::nullopt;
    return PeerStats{*handshake, *rx, *tx};
  }
  return std::nullopt;
}

}  // namespace tessaline::tunneld::wg
