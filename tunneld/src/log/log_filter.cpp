/*
 * Parses level filter specs and decides, for each event, whether its level passes. Each directive
 * pairs a target prefix with the most verbose level it lets through, and an empty target matches
 * every target. enabled picks the longest matching prefix and compares the event's verbosity
 * against it.
 */
#include "log_filter.hpp"

#include <algorithm>
#include <cctype>

#include "tessaline/common/line.hpp"

namespace tessaline::tunneld::logging {
namespace {

// Verbosity: error 1 .. trace 5, off 0.
int verbosity(Level level) { return 5 - static_cast<int>(level); }

// Case-insensitive; a word or a digit 0-5 maps to the same scale, e.g. "DEBUG" and "4" both give
// 4.
std::optional<int> parse_level(std::string_view word) {
  std::string lower;
  for (char c : word) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5},
      {"0", 0},   {"1", 1},     {"2", 2},    {"3", 3},    {"4", 4},     {"5", 5},
  };
  for (auto [name, value] : kNames) {
    if (lower == name) return value;
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter filter;
  while (true) {
    auto comma = spec.find(',');
    std::string_view item = spec.substr(0, comma);
    // Empty items, as in "info,,debug" or after a trailing comma, are skipped.
    if (!item.empty()) {
      auto equals = item.find('=');
      if (equals == std::string_view::npos) {
        if (auto level = parse_level(item)) {
          filter.directives_.push_back({"", *level});
        } else if (valid_target(item)) {
          filter.directives_.push_back({std::string(item), 5});  // a bare target lets everything through
        } else {
          return std::nullopt;
        }
      } else {
        auto target = item.substr(0, equals);
        auto level = parse_level(item.substr(equals + 1));
        // Fails on an empty or unknown level ("x=") or an empty target ("=debug").
        if (!level || !valid_target(target)) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  return filter;
}

Filter Filter::info() {
  Filter filter;
  filter.directives_.push_back({"", 3});
  return filter;
}

Filter Filter::from_variable(const char* value) {
  if (value == nullptr || !is_valid_utf8(value)) return info();
  if (*value == '\0') {
    // Set but empty: no directives, so only errors are shown.
    Filter filter;
    filter.directives_.push_back({"", 1});
    return filter;
  }
  auto parsed = parse(value);
  return parsed ? *parsed : info();
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    if (!target.starts_with(directive.target)) continue;
    // Matching is by plain string prefix, and on equal length the later directive wins.
    if (best == nullptr || directive.target.size() >= best->target.size()) best = &directive;
  }
  // For example, with "info,tessaline_tunneld::pipe=debug", a Debug event on the pipe target has
  // verbosity 4, which is at most 4, so it passes. On the engine target only the empty directive
  // matches, 4 exceeds 3, and the event is dropped. When no directive matches, the event is
  // dropped.
  return best != nullptr && verbosity(level) <= best->max_level;
}

}  // namespace tessaline::tunneld::logging
