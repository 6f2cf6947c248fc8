/*
 * Checks the duration parser, the formatter and the whole-second rounding with tables of cases.
 * Accepted text is compared by its nanosecond count and refused text by its exact error message.
 * The formatting test also parses each result again, which ties the two directions together.
 */
#include "engine/common/duration.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationTest, ParsesEveryUnitAndForm) {
  struct Case {
    const char* text;
    Duration want;
  };
  // The last entry is the largest positive count, reached exactly through a nine-digit fraction.
  const Case cases[] = {
      {"0", Duration(0)},
      {"300ns", nanoseconds(300)},
      {"5us", microseconds(5)},
      {"5\xC2\xB5s", microseconds(5)},  // micro sign
      {"5\xCE\xBCs", microseconds(5)},  // Greek mu
      {"15ms", milliseconds(15)},
      {"30s", seconds(30)},
      {"5m", minutes(5)},
      {"2h", hours(2)},
      {"1d", hours(24)},
      {"1h30m10s", hours(1) + minutes(30) + seconds(10)},
      {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"-2m", -minutes(2)},
      {"+3s", seconds(3)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().Text();
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
}

TEST(DurationTest, RefusesMalformedText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A space counts as part of the unit, hence " s" in the third message. The text ending in 808s
  // is one nanosecond above the positive maximum, while the twenty-digit number already overflows
  // as its digits are read.
  const Case cases[] = {
      {"", "invalid duration \"\""},
      {"5", "missing unit in duration \"5\""},
      {"5 s", "unknown unit \" s\" in duration \"5 s\""},
      {"5x", "unknown unit \"x\" in duration \"5x\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"-", "invalid duration \"-\""},
      {"2562047h47m16.854775808s", "invalid duration \"2562047h47m16.854775808s\""},
      {"99999999999999999999h", "invalid duration \"99999999999999999999h\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().Text(), c.error);
  }
}

TEST(DurationTest, FormatsInHoursMinutesSeconds) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Hours are not folded into days, and fractions lose their trailing zeros. The INT64_MIN entry
  // covers the value whose magnitude does not fit a positive int64_t.
  const Case cases[] = {
      {Duration(0), "0s"},
      {minutes(5), "5m0s"},
      {seconds(300), "5m0s"},
      {seconds(120), "2m0s"},
      {hours(24), "24h0m0s"},
      {hours(1) + seconds(1), "1h0m1s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(100), "100ms"},
      {microseconds(1500), "1.5ms"},
      {microseconds(2), "2\xC2\xB5s"},
      {nanoseconds(7), "7ns"},
      {-seconds(90), "-1m30s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    // The written text must give the same count again, including the micro sign and both ends of
    // the range.
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(back->count(), c.d.count()) << c.want;
  }
}

TEST(DurationTest, WholeSecondsRoundUpAndNeverReachZero) {
  // One nanosecond reaches 1 by rounding up, zero only through the lower bound; 1001 ms shows that
  // the rounding goes up to 2, not to the nearest second.
  const std::pair<Duration, int64_t> cases[] = {
      {nanoseconds(1), 1},     {milliseconds(500), 1}, {seconds(1), 1},
      {milliseconds(1001), 2}, {seconds(75), 75},      {Duration(0), 1},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(WholeSecondsAtLeastOne(d).count(), want) << FormatDuration(d);
}

}  // namespace
}  // namespace corvane
