#include "engine/vellquic/congestion_meta2/bbr_sender.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "engine/vellquic/congestion/link_sim.h"
#include "engine/vellquic/congestion_meta2/sampler.h"

namespace corvane::vellquic::congestion_meta2 {
namespace {

using congestion::testing::FakeRttStats;
using tarvo::quic::kMillisecond;
using tarvo::quic::kSecond;

constexpr Time kT0 = 1000 * kSecond;

TEST(Meta2Conversions, IntegerTruncationOrder) {
  struct Case {
    ByteCount bytes;
    Duration delta;
    Bandwidth want;
  } cases[] = {
      {40960, 100 * kMillisecond, 3'276'800},
      {1, 3, 2'666'666'664},  // 1e9/3 truncated, then *8
      {1000, 0, kInfiniteBandwidth},
      {0, kSecond, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BandwidthFromDelta(c.bytes, c.delta), c.want) << c.bytes << "/" << c.delta;
  EXPECT_EQ(BdpFromRttAndBandwidth(100 * kMillisecond, 8'000'000), 100'000);
  EXPECT_EQ(BytesFromBandwidthAndTimeDelta(8'000'000, kSecond), 1'000'000);
  // Products beyond 64 bits saturate instead of wrapping.
  EXPECT_GT(BdpFromRttAndBandwidth(kSecond * 1000, kInfiniteBandwidth - 1), 0);
}

TEST(Meta2WindowedFilter, NicholsWindowOfTenRounds) {
  WindowedFilter<Bandwidth, MaxFilter> f(10, MaxFilter{});
  f.Update(100, 1);
  EXPECT_EQ(f.GetBest(), 100u);
  f.Update(50, 2);  // below the best: nothing changes within 10/4 rounds
  EXPECT_EQ(f.GetSecondBest(), 100u);
  f.Update(50, 5);  // the second best is refreshed after more than 2 rounds
  EXPECT_EQ(f.GetBest(), 100u);
  EXPECT_EQ(f.GetSecondBest(), 50u);
  f.Update(200, 6);  // at least as large as the best: replaces all three
  EXPECT_EQ(f.GetBest(), 200u);
  EXPECT_EQ(f.GetThirdBest(), 200u);
  f.Update(150, 9);
  EXPECT_EQ(f.GetSecondBest(), 150u);
  EXPECT_EQ(f.GetThirdBest(), 150u);
  f.Update(120, 10);  // third refreshed only after more than 10/2 rounds
  EXPECT_EQ(f.GetThirdBest(), 150u);
  f.Update(120, 15);
  EXPECT_EQ(f.GetThirdBest(), 120u);
  // The best expires after more than 10 rounds.
  f.Update(110, 17);
  EXPECT_EQ(f.GetBest(), 150u);
  EXPECT_EQ(f.GetSecondBest(), 120u);
  f.Update(10, 40);
  EXPECT_EQ(f.GetBest(), 10u);
}

TEST(Meta2PacketQueue, SkippedNumbersAndRemoval) {
  PacketNumberIndexedQueue<int> q;
  EXPECT_FALSE(q.Emplace(-1, 1));
  EXPECT_TRUE(q.Emplace(5, 50));
  EXPECT_FALSE(q.Emplace(5, 51));  // not above the last slot
  EXPECT_TRUE(q.Emplace(8, 80));   // 6 and 7 become absent slots
  EXPECT_EQ(q.GetEntry(6), nullptr);
  EXPECT_EQ(q.GetEntry(4), nullptr);
  EXPECT_EQ(q.GetEntry(9), nullptr);
  ASSERT_NE(q.GetEntry(8), nullptr);
  EXPECT_EQ(*q.GetEntry(8), 80);
  q.RemoveUpTo(6);  // drops 5, then the leading absent 6 and 7
  EXPECT_EQ(q.FirstPacket(), 8);
  EXPECT_EQ(q.NumberOfPresentEntries(), 1);
  q.RemoveUpTo(100);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.FirstPacket(), -1);
  EXPECT_TRUE(q.Emplace(3, 30));  // starts afresh
  EXPECT_EQ(*q.GetEntry(3), 30);
  // Growth past the initial 256 slots keeps every entry reachable.
  for (int pn = 4; pn < 1000; ++pn) ASSERT_TRUE(q.Emplace(pn, pn * 10));
  EXPECT_GE(q.Capacity(), 1000u);
  q.RemoveUpTo(500);
  for (int pn = 500; pn < 1000; ++pn) ASSERT_EQ(*q.GetEntry(pn), pn * 10);
}

TEST(Meta2Sampler, SamplesFromAcknowledgements) {
  BandwidthSampler s(10);
  // Non-retransmittable: only the last sent number moves.
  s.OnPacketSent(kT0, 0, 100, 0, false);
  EXPECT_EQ(s.LastSentPacket(), 0);
  EXPECT_EQ(s.TotalBytesSent(), 0);
  // First packet with nothing in flight takes its own send time as the last
  // acked times: infinite send rate, so the sample is the ack rate.
  s.OnPacketSent(kT0, 1, 1000, 0, true);
  s.OnPacketSent(kT0 + 10 * kMillisecond, 2, 1000, 1000, true);
  AckedPacketInfo a1{1, 1000, 0, kT0};
  auto ev = s.OnCongestionEvent(kT0 + 100 * kMillisecond, std::span(&a1, 1), {}, 0, kInfiniteBandwidth, 1);
  EXPECT_EQ(ev.sample_max_bandwidth, BandwidthFromDelta(1000, 100 * kMillisecond));
  EXPECT_EQ(ev.sample_rtt, 100 * kMillisecond);
  EXPECT_TRUE(ev.last_packet_send_state.is_valid);
  EXPECT_EQ(ev.extra_acked, 0);  // the tracker's first update opens an epoch

  // Acknowledgement of a packet with no record: no sample.
  AckedPacketInfo a0{0, 100, 0, kT0};
  ev = s.OnCongestionEvent(kT0 + 110 * kMillisecond, std::span(&a0, 1), {}, 0, kInfiniteBandwidth, 1);
  EXPECT_EQ(ev.sample_max_bandwidth, 0u);
  EXPECT_EQ(ev.sample_rtt, kInfiniteDuration);

  // Losses only: the last valid send state, nothing else.
  LostPacketInfo l2{2, 1000};
  ev = s.OnCongestionEvent(kT0 + 120 * kMillisecond, {}, std::span(&l2, 1), 0, kInfiniteBandwidth, 1);
  EXPECT_TRUE(ev.last_packet_send_state.is_valid);
  EXPECT_EQ(ev.last_packet_send_state.bytes_in_flight, 2000);  // in flight + the packet
  EXPECT_EQ(ev.sample_rtt, kInfiniteDuration);
  EXPECT_EQ(ev.extra_acked, 0);
  EXPECT_EQ(s.TotalBytesLost(), 1000);
}

TEST(Meta2Sampler, AckNotAfterStartingPointGivesNoSample) {
  BandwidthSampler s(10);
  s.OnPacketSent(kT0, 1, 1000, 0, true);
  AckedPacketInfo a{1, 1000, 0, kT0};
  auto ev = s.OnCongestionEvent(kT0, std::span(&a, 1), {}, 0, kInfiniteBandwidth, 1);
  EXPECT_FALSE(ev.last_packet_send_state.is_valid);
  EXPECT_EQ(ev.sample_max_bandwidth, 0u);
}

class Meta2Sender : public ::testing::Test {
 protected:
  Meta2Sender() : sender_(NewBbrSender(nullptr, 1280, 32 * 1280, 20000 * 1280)) {
    sender_->SetRTTStatsProvider(&rtt_);
  }
  FakeRttStats rtt_;
  std::unique_ptr<BbrSender> sender_;
};

TEST_F(Meta2Sender, InitialWindowsAndPacing) {
  EXPECT_EQ(sender_->GetCongestionWindow(), 40960);
  EXPECT_EQ(sender_->MaxCongestionWindow(), 25'600'000);
  EXPECT_EQ(sender_->MinCongestionWindow(), 5120);
  EXPECT_TRUE(sender_->CanSend(40959));
  EXPECT_FALSE(sender_->CanSend(40960));
  // 2 ms at 2.885 x 40,960 B / 100 ms is only 2,363 B: the burst is 10 datagrams.
  EXPECT_EQ(sender_->PacingRate(), static_cast<Bandwidth>(2.885 * 3'276'800));
  EXPECT_EQ(sender_->GetPacer().MaxBurstSize(), 12800);
  EXPECT_EQ(sender_->GetPacer().Budget(kT0), 12800);
  EXPECT_TRUE(sender_->HasPacingBudget(kT0));
  EXPECT_EQ(sender_->TimeUntilSend(0), 0);
}

TEST_F(Meta2Sender, PacerFloorAndRefill) {
  // After ten datagrams back to back the budget is gone; the next send waits
  // at least 1 ms, and the rate never counts as less than 65,536 B/s.
  for (int i = 0; i < 10; ++i) sender_->OnPacketSent(kT0, (i + 1) * 1280, i, 1280, true);
  EXPECT_FALSE(sender_->HasPacingBudget(kT0));
  Time next = sender_->TimeUntilSend(0);
  EXPECT_GE(next, kT0 + kMillisecond);
  EXPECT_TRUE(sender_->HasPacingBudget(next));
}

TEST_F(Meta2Sender, DatagramSizeRaiseRescalesWindows) {
  sender_->SetMaxDatagramSize(1452);
  EXPECT_EQ(sender_->InitialCongestionWindow(), 46464);
  EXPECT_EQ(sender_->MaxCongestionWindow(), 29'040'000);
  EXPECT_EQ(sender_->MinCongestionWindow(), 5808);
  EXPECT_EQ(sender_->GetCongestionWindow(), 46464);
  // A lower size is ignored instead of stopping the process.
  sender_->SetMaxDatagramSize(1200);
  EXPECT_EQ(sender_->MaxDatagramSize(), 1452);
  EXPECT_EQ(sender_->GetCongestionWindow(), 46464);
}

TEST_F(Meta2Sender, ProbeBwNeverStartsInTheDrainPhase) {
  SeedPhaseRandom(7);
  std::set<int> first_phases;
  for (int run = 0; run < 60; ++run) {
    auto s = NewBbrSender(nullptr, 1280, 32 * 1280, 20000 * 1280);
    congestion::testing::LinkConfig config;
    config.duration = 2 * kSecond;
    config.measure_from = 0;
    config.rate_bps = 5'000'000;
    config.seed = static_cast<std::uint64_t>(run);
    bool in_probe_bw = false;
    config.after_event = [&] {
      bool now = s->Mode() == BbrMode::kProbeBw;
      if (now && !in_probe_bw) first_phases.insert(s->CycleOffset());
      in_probe_bw = now;
    };
    congestion::testing::RunLink(*s, config);
  }
  EXPECT_GE(first_phases.size(), 4u);
  EXPECT_EQ(first_phases.count(1), 0u) << "entered PROBE_BW in the 0.75 phase";
}

TEST_F(Meta2Sender, ModeTransitions) {
  // STARTUP -> DRAIN -> PROBE_BW, then PROBE_RTT once the minimum RTT is
  // 10 s old, and back to PROBE_BW; recovery only after full bandwidth.
  congestion::testing::LinkConfig config;
  config.rate_bps = 10'000'000;
  config.duration = 13 * kSecond;
  config.measure_from = 0;
  std::vector<BbrMode> modes;
  bool recovery_before_full = false;
  config.after_event = [&] {
    if (modes.empty() || modes.back() != sender_->Mode()) modes.push_back(sender_->Mode());
    if (!sender_->IsAtFullBandwidth() && sender_->RecoveryState() != BbrRecoveryState::kNotInRecovery) {
      recovery_before_full = true;
    }
    if (sender_->Mode() == BbrMode::kProbeRtt) {
      EXPECT_EQ(sender_->GetCongestionWindow(), 5120);
    }
  };
  congestion::testing::RunLink(*sender_, config);
  ASSERT_GE(modes.size(), 5u);
  EXPECT_EQ(modes[0], BbrMode::kStartup);
  EXPECT_EQ(modes[1], BbrMode::kDrain);
  EXPECT_EQ(modes[2], BbrMode::kProbeBw);
  EXPECT_EQ(modes[3], BbrMode::kProbeRtt);
  EXPECT_EQ(modes[4], BbrMode::kProbeBw);
  EXPECT_FALSE(recovery_before_full);
}

TEST_F(Meta2Sender, LossOnlyEventChangesNoRoundOrBandwidth) {
  for (int i = 0; i < 4; ++i) sender_->OnPacketSent(kT0 + i, (i + 1) * 1280, i, 1280, true);
  LostPacketInfo lost[] = {{0, 1280}, {1, 1280}};
  sender_->OnCongestionEventEx(4 * 1280, kT0 + kSecond, {}, lost);
  EXPECT_EQ(sender_->RoundTrips(), 0u);
  EXPECT_EQ(sender_->BestBandwidth(), 0u);
  EXPECT_EQ(sender_->MinRtt(), 0);
  EXPECT_EQ(sender_->RecoveryState(), BbrRecoveryState::kNotInRecovery);
  // Records below the last lost number + 1 are gone.
  EXPECT_EQ(sender_->Sampler().StateMap().FirstPacket(), 2);
  // Losses in STARTUP never shrink the window.
  EXPECT_EQ(sender_->GetCongestionWindow(), 40960);
}

TEST_F(Meta2Sender, ProbeRttHoldsTheMinimumWindow) {
  // Run to steady state, then let the minimum RTT expire: the sender must
  // visit PROBE_RTT, where the window is four datagrams.
  congestion::testing::LinkConfig config;
  config.duration = 14 * kSecond;
  config.measure_from = 0;
  config.rate_bps = 10'000'000;
  auto result = congestion::testing::RunLink(*sender_, config);
  bool saw_min = false;
  for (const auto& w : result.windows) {
    if (w.at > 10 * kSecond && w.window == 5120) saw_min = true;
  }
  EXPECT_TRUE(saw_min);
}

}  // namespace
}  // namespace corvane::vellquic::congestion_meta2
