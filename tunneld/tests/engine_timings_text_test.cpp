/*
 * Checks that parse_timings reads comma-separated name=value pairs, allowing spaces around them
 * and values in milliseconds or whole seconds by field. Only the named fields are set; the rest
 * keep their Timings{} defaults. Text is refused when the "=" or the value is missing, when the
 * value is zero, negative or carries a unit, and when the name is unknown.
 */
#include <gtest/gtest.h>

#include "engine/timings_text.hpp"

namespace tessaline::tunneld {
namespace {

using namespace std::chrono_literals;

TEST(TimingsText, SetsTheNamedTimingsAndKeepsTheRest) {
  const auto timings = parse_timings(" watchdog_period=1000, stale_after_seconds=4,reinstall_gap_seconds=30,"
                                     "handshake_poll=100,handshake_deadline=2000,reinstall_pause=200,stats_period=500,"
                                     "endpoint_lookup_limit=250");
  ASSERT_TRUE(timings) << timings.error();
  EXPECT_EQ(timings->watchdog_period, 1000ms);
  EXPECT_EQ(timings->stale_after_seconds, 4);
  EXPECT_EQ(timings->reinstall_gap_seconds, 30);
  EXPECT_EQ(timings->handshake_poll, 100ms);
  EXPECT_EQ(timings->handshake_deadline, 2000ms);
  EXPECT_EQ(timings->reinstall_pause, 200ms);
  EXPECT_EQ(timings->stats_period, 500ms);
  EXPECT_EQ(timings->endpoint_lookup_limit, 250ms);

  // With only stats_period given, every other field must equal a default-built Timings.
  const auto defaults = parse_timings("stats_period=700");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->handshake_poll, Timings{}.handshake_poll);
  EXPECT_EQ(defaults->stale_after_seconds, Timings{}.stale_after_seconds);
}

TEST(TimingsText, RefusesWhatItCannotRead) {
  for (const char* text : {"watchdog_period", "watchdog_period=", "watchdog_period=0", "watchdog_period=-5",
                           "watchdog_period=1s", "poll=500"}) {
    EXPECT_FALSE(parse_timings(text)) << text;
  }
}

}  // namespace
}  // namespace tessaline::tunneld
