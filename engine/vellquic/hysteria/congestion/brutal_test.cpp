/*
 * Checks the fixed-rate sender against worked numbers: its window, its pacing burst and wait, and
 * its debug output. A fake RTT source feeds the window test, and the pacing test passes in its own
 * clock values, so results do not depend on real time.
 */
#include "engine/vellquic/hysteria/congestion/brutal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/vellquic/congestion/link_sim.h"

namespace corvane::vellquic::hysteria::congestion {
namespace {

using corvane::vellquic::congestion::testing::FakeRttStats;
using tarvo::quic::kMillisecond;
using tarvo::quic::kSecond;

// Well above zero, because TimeUntilSend returns 0 to mean that sending is allowed now.
constexpr Time kT0 = 1000 * kSecond;

// The window is twice rate times RTT: 12,500,000 bytes/s over 40 ms is 500,000 bytes, doubled to
// 1,000,000.
TEST(BrutalSender, WindowFromRateAndSmoothedRtt) {
  struct Case {
    ByteCount bps;
    tarvo::quic::Duration srtt;
    ByteCount want;
  } cases[] = {
      {1'000'000, 0, 10240},  // no RTT sample yet
      {1'000'000, 100 * kMillisecond, 200'000},
      {12'500'000, 40 * kMillisecond, 1'000'000},
      {1'250'000, 200 * tarvo::quic::kMicrosecond, 2 * 1252},  // 500 bytes: two datagrams at least
  };
  for (const auto& c : cases) {
    BrutalSender s(c.bps, false, nullptr);
    FakeRttStats rtt;
    rtt.Set(c.srtt, c.srtt, c.srtt);
    // The sender keeps only this pointer, so the stats object must be alive whenever the window is
    // read.
    s.SetRTTStatsProvider(&rtt);
    EXPECT_EQ(s.GetCongestionWindow(), c.want) << c.bps << " " << c.srtt;
    // The limit is strict: in-flight bytes equal to the window already block sending.
    EXPECT_TRUE(s.CanSend(c.want - 1));
    EXPECT_FALSE(s.CanSend(c.want));
    // Losses never slow the sender.
    s.OnCongestionEvent(5, 100000, c.want);
    EXPECT_EQ(s.GetCongestionWindow(), c.want);
  }
}

TEST(BrutalSender, PacerBurstAndSpacing) {
  struct Case {
    ByteCount bps;
    ByteCount want_burst;
  } cases[] = {
      {1'000'000, 12520},   // 10 datagrams beat 4 ms (4,000 bytes)
      {12'500'000, 50000},  // 4 ms at 100 Mbit/s
  };
  for (const auto& c : cases) {
    BrutalSender s(c.bps, false, nullptr);
    EXPECT_EQ(s.GetPacer().Budget(kT0), c.want_burst);
    EXPECT_TRUE(s.HasPacingBudget(kT0));
    EXPECT_EQ(s.TimeUntilSend(0), 0);
    // Exhaust the budget: the next send is at least 1 ms after the last one.
    PacketNumber pn = 0;
    while (s.HasPacingBudget(kT0)) s.OnPacketSent(kT0, 0, pn++, 1252, true);
    // Ten sends empty the first case's budget, and a full datagram at 1,000,000 bytes/s takes
    // 1.252 ms. The second case has 1,172 bytes left after 39 sends; the missing 80 need only 6.4
    // microseconds, so the 1 ms minimum applies.
    Time next = s.TimeUntilSend(0);
    EXPECT_GE(next, kT0 + kMillisecond);
    // The wait is rounded up, so the budget must suffice at exactly the promised time; otherwise a
    // caller would wake too early.
    EXPECT_TRUE(s.HasPacingBudget(next));
  }
}

TEST(BrutalSender, DebugLinesOnlyWhenEnabled) {
  std::vector<std::string> lines;
  BrutalSender quiet(1'000'000, false, [&](std::string_view l) { lines.emplace_back(l); });
  quiet.SetMaxDatagramSize(1400);
  EXPECT_TRUE(lines.empty());
  BrutalSender loud(1'000'000, true, [&](std::string_view l) { lines.emplace_back(l); });
  loud.SetMaxDatagramSize(1400);
  loud.OnCongestionEvent(1, 1000, 0);
  // One line in total shows that the congestion event logged nothing, and the fatal check protects
  // the index below.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[brutal] SetMaxDatagramSize: 1400");
  EXPECT_EQ(loud.MaxDatagramSize(), 1400);
}

}  // namespace
}  // namespace corvane::vellquic::hysteria::congestion
