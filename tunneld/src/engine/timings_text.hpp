#pragma once
// Shortened timings for tests that run the real program: TESSALINE_TIMINGS holds comma-separated
// "name=value" entries (milliseconds, or seconds for the *_seconds names), e.g.
// "watchdog_period=1000,stale_after_seconds=4". Names left out keep their default.

#include <expected>
#include <string>
#include <string_view>

#include "engine/timings.hpp"

namespace tessaline::tunneld {

inline constexpr const char* kTimingsVariable = "TESSALINE_TIMINGS";

std::expected<Timings, std::string> parse_timings(std::string_view text);

}  // namespace tessaline::tunneld
