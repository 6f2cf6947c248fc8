/*
 * Checks ParsePorts with tables of entries, comparing the full port list on success and the exact
 * error text on failure.
 */
#include "engine/vellquic/hysteria/ports.h"

#include <gtest/gtest.h>

namespace corvane::vellquic::hysteria {
namespace {

TEST(ParsePorts, Ranges) {
  struct Case {
    std::vector<std::string> entries;
    std::vector<uint16_t> want;
  };
  // The cases cover open sides, a reversed range that yields nothing, a one-port range,
  // overlapping ranges that keep 11 twice, and ranges whose order is not sorted.
  const std::vector<Case> cases = {
      {{"1000:1002"}, {1000, 1001, 1002}},
      {{":2"}, {0, 1, 2}},
      {{"65534:"}, {65534, 65535}},
      {{"5:3"}, {}},
      {{"7:7"}, {7}},
      {{"10:11", "11:12"}, {10, 11, 11, 12}},
      {{"20:21", "1:1"}, {20, 21, 1}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto got = ParsePorts(c.entries);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // Both sides open give 0 to 65535, which is 65536 ports; this also shows that the loop ends at
  // the highest port.
  auto all = ParsePorts({":"});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 65536u);
  EXPECT_EQ(all->back(), 65535);
}

TEST(ParsePorts, Errors) {
  struct Case {
    std::vector<std::string> entries;
    std::string want;
  };
  // An entry without a colon is reported alone, while a bad side adds the parser's reason. In the
  // last case a valid first entry does not save the list.
  const std::vector<Case> cases = {
      {{"443"}, "bad port range: 443"},
      {{""}, "bad port range: "},
      {{"1000:70000"}, "bad port range: 1000:70000: parse \"70000\": value out of range"},
      {{"99999999999:1"}, "bad port range: 99999999999:1: parse \"99999999999\": value out of range"},
      {{"-1:5"}, "bad port range: -1:5: parse \"-1\": invalid syntax"},
      {{"+1:5"}, "bad port range: +1:5: parse \"+1\": invalid syntax"},
      {{"1:2:3"}, "bad port range: 1:2:3: parse \"2:3\": invalid syntax"},
      {{"a:5"}, "bad port range: a:5: parse \"a\": invalid syntax"},
      {{" 1:5"}, "bad port range:  1:5: parse \" 1\": invalid syntax"},
      {{"1:5", "80"}, "bad port range: 80"},
  };
  for (const auto& c : cases) {
    auto got = ParsePorts(c.entries);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace corvane::vellquic::hysteria
