/*
 * Checks what RangeSet::Add leaves behind and what it counts as new. One test applies a single
 * addition to a set built from each case's starting ranges; the other adds packet numbers one at a
 * time, leaving gaps and filling them later. ListOf turns the set into plain pairs in ascending
 * order for the comparison.
 */
#include "quic/range_set.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tarvo::quic {
namespace {

using RangeList = std::vector<std::pair<uint64_t, uint64_t>>;

RangeList ListOf(const RangeSet& s) { return RangeList(s.ranges().begin(), s.ranges().end()); }

TEST(RangeSetTest, AddKeepsRangesMergedAndCountsWhatWasNew) {
  struct Case {
    const char* name;
    RangeList before;
    uint64_t start, end;
    uint64_t added;
    RangeList after;
  };
  // In "bridges into the next", [8,25) holds 17 values; 2 are already in [0,10) and 5 in [20,30),
  // so 10 are new.
  const Case cases[] = {
      {"into nothing", {}, 5, 8, 3, {{5, 8}}},
      {"empty range", {{5, 8}}, 9, 9, 0, {{5, 8}}},
      {"extends the last in place", {{0, 10}}, 10, 11, 1, {{0, 11}}},
      {"extends one short of the next", {{0, 10}, {20, 30}}, 5, 19, 9, {{0, 19}, {20, 30}}},
      {"reaches the next exactly", {{0, 10}, {20, 30}}, 10, 20, 10, {{0, 30}}},
      {"bridges into the next", {{0, 10}, {20, 30}}, 8, 25, 10, {{0, 30}}},
      {"covers several", {{0, 2}, {4, 6}, {8, 10}}, 1, 9, 4, {{0, 10}}},
      {"already held", {{0, 10}}, 3, 7, 0, {{0, 10}}},
      {"before the first, touching", {{10, 20}}, 5, 10, 5, {{5, 20}}},
      {"before the first, apart", {{10, 20}}, 1, 4, 3, {{1, 4}, {10, 20}}},
      {"after the last, apart", {{0, 10}}, 12, 15, 3, {{0, 10}, {12, 15}}},
  };
  for (const auto& c : cases) {
    RangeSet s;
    for (const auto& [a, b] : c.before) s.Add(a, b);
    EXPECT_EQ(s.Add(c.start, c.end), c.added) << c.name;
    EXPECT_EQ(ListOf(s), c.after) << c.name;
  }
}

// Packet numbers arriving one by one, in order and with gaps filled later,
// end as the ranges an acknowledgement reports.
TEST(RangeSetTest, PacketNumbersInOrderAndLate) {
  RangeSet s;
  uint64_t total = 0;
  for (uint64_t pn = 0; pn < 100; ++pn) {
    if (pn % 10 == 5) continue;
    total += s.Add(pn, pn + 1);
  }
  EXPECT_EQ(s.count(), 11u);  // [0,5) [6,15) ... [96,100)
  // Each late number touches the ranges on both sides and joins them: the 90 values counted above
  // and 10 here make 100.
  for (uint64_t pn = 5; pn < 100; pn += 10) total += s.Add(pn, pn + 1);
  EXPECT_EQ(total, 100u);
  EXPECT_EQ(ListOf(s), (RangeList{{0, 100}}));
}

}  // namespace
}  // namespace tarvo::quic
