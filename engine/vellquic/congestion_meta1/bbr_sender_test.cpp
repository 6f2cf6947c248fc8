#include "engine/vellquic/congestion_meta1/bbr_sender.h"

#include <gtest/gtest.h>

#include <iostream>

#include "engine/vellquic/congestion/link_sim.h"

namespace corvane::vellquic::congestion_meta1 {
namespace {

using congestion::testing::FakeRttStats;
using tarvo::quic::kMillisecond;
using tarvo::quic::kSecond;

constexpr Time kT0 = 1000 * kSecond;

std::unique_ptr<BbrSender> Make() { return NewBBRSender(nullptr, 1280, 40960, 12'800'000); }

TEST(Meta1Bbr, ConstructionAndFormulasAsWritten) {
  auto s = Make();
  FakeRttStats rtt;
  s->SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s->GetCongestionWindow(), 40960);
  EXPECT_EQ(s->PacingGain(), 1.0);
  EXPECT_EQ(s->CongestionWindowGain(), 1.0);
  EXPECT_EQ(s->GetMode(), BbrSender::Mode::kStartup);
  EXPECT_EQ(s->BandwidthEstimate(), kInfiniteBandwidth);
  // The minimum window multiplies the datagram size by a byte count, which
  // puts it above the 10,000-datagram cap: the first acknowledgement takes
  // the window to the cap.
  EXPECT_EQ(s->MinWindow(), 1280 * 40960);
  s->OnPacketSent(kT0, 1280, 1, 1280, true);
  s->OnPacketAcked(1, 1280, 1280, kT0 + 40 * kMillisecond);
  EXPECT_EQ(s->GetCongestionWindow(), 12'800'000);
  // The target window is nanoseconds times bits per second times the gain
  // (100 ms while no RTT sample reached the sender), saturating on overflow.
  rtt.Set(40 * kMillisecond, 40 * kMillisecond, 40 * kMillisecond);
  EXPECT_EQ(s->BandwidthEstimate(), BandwidthFromDelta(12'800'000, 40 * kMillisecond));
  EXPECT_EQ(s->TargetWindow(2.0), 100 * kMillisecond * 2'560'000'000 * 2);
  rtt.Set(1, 1, 1);
  EXPECT_EQ(s->TargetWindow(2.0), INT64_MAX);
}

TEST(Meta1Bbr, LossesAndSizeChangesAreSafe) {
  auto s = Make();
  FakeRttStats rtt;
  s->SetRTTStatsProvider(&rtt);
  for (int pn = 1; pn <= 5; ++pn) s->OnPacketSent(kT0, pn * 1280, pn, 1280, true);
  s->OnCongestionEvent(2, 1280, 5 * 1280);
  s->OnCongestionEvent(99, 1280, 5 * 1280);  // unknown packet
  EXPECT_EQ(s->GetCongestionWindow(), 12'800'000);
  s->SetMaxDatagramSize(1000);  // ignored
  s->SetMaxDatagramSize(1452);
  EXPECT_EQ(s->MinWindow(), 1452 * 40960);
}

TEST(Meta1Bbr, RunsOverALinkWithinItsCap) {
  auto s = Make();
  congestion::testing::LinkConfig config;
  config.duration = 1 * kSecond;
  config.measure_from = kSecond / 2;
  auto r = congestion::testing::RunLink(*s, config);
  std::cout << r.Summary("bbr_meta_v1", config) << "\n";
  EXPECT_GT(r.goodput_bps, 0);
  for (const auto& w : r.windows) ASSERT_LE(w.window, 12'800'000);
}

}  // namespace
}  // namespace corvane::vellquic::congestion_meta1
