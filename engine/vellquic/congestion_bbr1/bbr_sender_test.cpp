/*
 * Checks the first BBR sender in two ways: by direct calls with hand-worked numbers, and by
 * running it over a simulated link. The direct tests pin bandwidth arithmetic, window limits and
 * pacing times. The link tests install a callback that looks at the sender after each event, so
 * they catch modes and windows that a look at the end of the run would miss.
 */
#include "engine/vellquic/congestion_bbr1/bbr_sender.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "engine/vellquic/congestion/link_sim.h"

namespace corvane::vellquic::congestion_bbr1 {
namespace {

using congestion::testing::FakeRttStats;
using tarvo::quic::kMillisecond;
using tarvo::quic::kSecond;

constexpr Time kT0 = 1000 * kSecond;

// With 1,280-byte datagrams, 10 gives the initial window of 12,800 bytes and 200 the maximum of
// 256,000.
std::unique_ptr<BbrSender> Make() { return NewBbrSenderWithConfig(nullptr, 1280, 10, 200, SelectorConfig()); }

TEST(Bbr1Conversions, WholeMicroseconds) {
  struct Case {
    ByteCount bytes;
    Duration delta;
    Bandwidth want;
  } cases[] = {
      {12800, 100 * kMillisecond, 1'024'000},
      {0, kSecond, 0},
      {100, 0, kInfiniteBandwidth},
      {1, 10 * kSecond, 1},         // 8e6 bits-µs below 1e7 µs: the floor of 1
      {1000, 1999, 8'000'000'000},  // 1.999 µs counts as 1 µs
      {1000, 2000, 4'000'000'000},
      {1000, 500, 8'000'000'000},  // under a microsecond: treated as one, no division by zero
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BandwidthFromBytesAndTimeDelta(c.bytes, c.delta), c.want) << c.bytes << "/" << c.delta;
  }
  // The extra 999 ns is less than a microsecond and adds nothing: 8 Mbit/s for one second is
  // 1,000,000 bytes.
  EXPECT_EQ(BytesFromBandwidthAndTimeDelta(8'000'000, kSecond + 999), 1'000'000);
}

TEST(Bbr1Sender, InitialWindowsAndPacing) {
  auto s = Make();
  FakeRttStats rtt;
  s->SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s->GetCongestionWindow(), 12800);
  EXPECT_EQ(s->MaxCongestionWindow(), 256000);
  // Four datagrams: 4 x 1,280.
  EXPECT_EQ(s->MinCongestionWindow(), 5120);
  EXPECT_TRUE(s->CanSend(12799));
  EXPECT_FALSE(s->CanSend(12800));
  // 12,800 bytes per 100 ms is 1,024,000 bit/s, and 2.885 times that is 2,954,240.
  EXPECT_EQ(s->PacingRate(), 2'954'240);
  // Ten datagrams before the first send; the first send leaves 0.
  EXPECT_TRUE(s->HasPacingBudget(kT0));
  EXPECT_EQ(s->TimeUntilSend(0), 0);
  s->OnPacketSent(kT0, 1280, 1, 1280, true);
  EXPECT_FALSE(s->HasPacingBudget(kT0));
  Time next = s->TimeUntilSend(1280);
  // 1,280 bytes at 2,954,240 bit/s: 3,466 µs.
  EXPECT_EQ(next, kT0 + 3466 * tarvo::quic::kMicrosecond);
  // The interval is truncated to whole microseconds, so the budget is one
  // byte short at that instant and complete a microsecond later.
  EXPECT_TRUE(s->HasPacingBudget(next + tarvo::quic::kMicrosecond));
}

TEST(Bbr1Sender, DatagramSizeChange) {
  auto s = Make();
  s->SetMaxDatagramSize(1452);
  EXPECT_EQ(s->InitialCongestionWindow(), 14520);
  // The window follows the larger size because it still stands at its initial value: 10 x 1,452.
  EXPECT_EQ(s->GetCongestionWindow(), 14520);
  EXPECT_EQ(s->MaxCongestionWindow(), 290400);
  EXPECT_EQ(s->MinCongestionWindow(), 5808);
  s->SetMaxDatagramSize(1280);  // refused
  EXPECT_EQ(s->GetCongestionWindow(), 14520);
}

TEST(Bbr1Sender, ModeTransitions) {
  auto s = Make();
  s->SeedForTesting(3);
  congestion::testing::LinkConfig config;
  config.rate_bps = 10'000'000;
  config.duration = 13 * kSecond;
  config.measure_from = 0;
  std::vector<Mode> modes;
  config.after_event = [&] {
    // Only changes are recorded, so the vector holds the order of the modes and not one entry per
    // event.
    if (modes.empty() || modes.back() != s->GetMode()) modes.push_back(s->GetMode());
    if (s->GetMode() == Mode::kProbeRtt) {
      EXPECT_EQ(s->GetCongestionWindow(), 5120);
    }
  };
  congestion::testing::RunLink(*s, config);
  // Asserted, not expected: the indexing below would read past the end of a shorter vector.
  ASSERT_GE(modes.size(), 5u);
  EXPECT_EQ(modes[0], Mode::kStartup);
  EXPECT_EQ(modes[1], Mode::kDrain);
  EXPECT_EQ(modes[2], Mode::kProbeBw);
  EXPECT_EQ(modes[3], Mode::kProbeRtt);
  EXPECT_EQ(modes[4], Mode::kProbeBw);
}

TEST(Bbr1Sender, WindowStaysWithinItsLimitsOverALink) {
  std::set<int> first_phases;
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    auto s = Make();
    s->SeedForTesting(seed);
    congestion::testing::LinkConfig config;
    config.rate_bps = 10'000'000;
    config.duration = 2 * kSecond;
    config.measure_from = 0;
    config.seed = seed;
    bool in_probe_bw = false;
    config.after_event = [&] {
      bool now = s->GetMode() == Mode::kProbeBw;
      // Counts an offset only on the event that enters PROBE_BW; later offsets are the cycle's
      // normal progress.
      if (now && !in_probe_bw) first_phases.insert(s->CycleOffset());
      in_probe_bw = now;
    };
    auto r = congestion::testing::RunLink(*s, config);
    for (const auto& w : r.windows) {
      ASSERT_GE(w.window, 5120);
      ASSERT_LE(w.window, 256000);
    }
  }
  // The starting offset varies with the seed, but offset 1 must never be the start.
  EXPECT_GE(first_phases.size(), 3u);
  EXPECT_EQ(first_phases.count(1), 0u);
}

}  // namespace
}  // namespace corvane::vellquic::congestion_bbr1
