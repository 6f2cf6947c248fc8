/*
 * Checks level names in both directions: which spellings parse, the error text for the rest, and
 * that each level survives a round trip.
 */
#include "engine/log/level.h"

#include <gtest/gtest.h>

namespace corvane::log {
namespace {

TEST(LevelTest, ParseIsExactAndFormatRoundTrips) {
  struct Case {
    std::string_view name;
    int want;  // -1: refused
  };
  const Case cases[] = {
      {"panic", 0}, {"fatal", 1}, {"error", 2}, {"warn", 3},  {"warning", 3}, {"info", 4},
      {"debug", 5}, {"trace", 6}, {"WARN", -1}, {"Info", -1}, {"", -1},       {"info ", -1},
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.name);
    if (c.want < 0) {
      // ASSERT stops the test here, since error() below is meant for a failed result.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Text(), "unknown log level: " + std::string(c.name));
    } else {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  for (uint8_t level = 0; level <= LevelTrace; ++level) {
    auto back = ParseLevel(FormatLevel(level));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, level);
  }
  EXPECT_EQ(FormatLevel(LevelWarn), "warn");
  // 7 is the first number past trace, 255 the largest a uint8_t holds.
  EXPECT_EQ(FormatLevel(7), "unknown");
  EXPECT_EQ(FormatLevel(255), "unknown");
}

}  // namespace
}  // namespace corvane::log
