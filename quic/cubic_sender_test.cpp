#include "quic/cubic_sender.h"

#include <gtest/gtest.h>

#include "quic/testing/clock.h"

namespace tarvo::quic {
namespace {

// RTT values set directly, so each case states what the sender sees.
class FakeRttStats final : public RTTStatsProvider {
 public:
  Duration LatestRTT() const override { return latest_; }
  Duration MaxAckDelay() const override { return 25 * kMillisecond; }
  Duration MeanDeviation() const override { return 0; }
  Duration MinRTT() const override { return min_; }
  Duration PTO(bool) const override { return smoothed_ + kMillisecond; }
  void SetInitialRTT(Duration) override {}
  void SetMaxAckDelay(Duration) override {}
  Duration SmoothedRTT() const override { return smoothed_; }
  void UpdateRTT(Duration, Duration, Time) override {}

  void Set(Duration latest, Duration min, Duration smoothed) {
    latest_ = latest;
    min_ = min;
    smoothed_ = smoothed;
  }

 private:
  Duration latest_ = 0, min_ = 0, smoothed_ = 0;
};

using testing::kT0;

std::unique_ptr<CubicSender> Make(bool reno) {
  return NewCubicSender(nullptr, reno, 1280, 32 * 1280, 20000 * 1280);
}

// Sends packets [first, last] back to back, each counted in flight.
void SendRange(CubicSender& s, PacketNumber first, PacketNumber last, ByteCount& in_flight) {
  for (PacketNumber pn = first; pn <= last; ++pn) {
    in_flight += 1280;
    s.OnPacketSent(kT0, in_flight, pn, 1280, true);
  }
}

TEST(CubicSender, SlowStartGrowsByOneDatagramPerLimitedAck) {
  auto s = Make(false);
  FakeRttStats rtt;
  s->SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s->GetCongestionWindow(), 40960);
  EXPECT_TRUE(s->CanSend(40959));
  EXPECT_FALSE(s->CanSend(40960));
  ByteCount in_flight = 0;
  SendRange(*s, 0, 31, in_flight);
  // Window-limited: grows by one datagram.
  s->OnPacketAcked(0, 1280, 40960, kT0 + 40 * kMillisecond);
  EXPECT_EQ(s->GetCongestionWindow(), 40960 + 1280);
  // Half the window or less in flight during slow start: not window-limited.
  s->OnPacketAcked(1, 1280, 20000, kT0 + 40 * kMillisecond);
  EXPECT_EQ(s->GetCongestionWindow(), 40960 + 1280);
}

TEST(CubicSender, LossResponseTable) {
  struct Case {
    const char* name;
    bool reno;
    ByteCount window;
    ByteCount previous_max;  // 0 = none
    ByteCount want_window;
    ByteCount want_last_max;
  } cases[] = {
      {"cubic fast convergence", false, 100000, 120000, 70000, 85000},
      {"cubic new maximum", false, 100000, 0, 70000, 100000},
      {"reno", true, 100000, 0, 70000, 0},
      {"reno floor of two datagrams", true, 3000, 0, 2560, 0},
      {"cubic floor of two datagrams", false, 2600, 0, 2560, 2600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRttStats rtt;
    ByteCount in_flight = 0;
    // A sender whose window starts at the case's value.
    auto t = NewCubicSender(nullptr, c.reno, 1280, c.window, 20000 * 1280);
    t->SetRTTStatsProvider(&rtt);
    in_flight = 0;
    SendRange(*t, 0, 9, in_flight);
    if (c.previous_max > 0) const_cast<Cubic&>(t->GetCubic()).CongestionWindowAfterPacketLoss(c.previous_max);
    t->OnCongestionEvent(3, 1280, in_flight);
    EXPECT_EQ(t->GetCongestionWindow(), c.want_window);
    EXPECT_EQ(t->SlowStartThreshold(), c.want_window);
    if (!c.reno) {
      EXPECT_EQ(t->GetCubic().LastMaxCongestionWindow(), c.want_last_max);
    }
    // One reduction per window: a loss of an earlier packet changes nothing.
    t->OnCongestionEvent(5, 1280, in_flight);
    EXPECT_EQ(t->GetCongestionWindow(), c.want_window);
    // An ack during recovery only moves the largest acked number.
    t->OnPacketAcked(6, 1280, in_flight, kT0 + kSecond);
    EXPECT_EQ(t->GetCongestionWindow(), c.want_window);
    EXPECT_TRUE(t->InRecovery());
    // A packet sent after the reduction cuts again.
    SendRange(*t, 10, 10, in_flight);
    t->OnCongestionEvent(10, 0, in_flight);  // e.g. grown ECN marks
    if (c.want_window > 2560) {
      EXPECT_LT(t->GetCongestionWindow(), c.want_window);
    }
    EXPECT_EQ(t->SlowStartThreshold(), t->GetCongestionWindow());
  }
}

TEST(CubicSender, HystartThresholds) {
  struct Case {
    Duration min_rtt;
    Duration round_min;  // smallest latest RTT of the round
    bool found;
  } cases[] = {
      {40 * kMillisecond, 45 * kMillisecond + 1, true},  // threshold 5 ms
      {40 * kMillisecond, 45 * kMillisecond, false},
      {10 * kMillisecond, 14 * kMillisecond + 1, true},  // floor 4 ms
      {10 * kMillisecond, 14 * kMillisecond, false},
      {200 * kMillisecond, 216 * kMillisecond + 1, true},  // cap 16 ms
      {200 * kMillisecond, 216 * kMillisecond, false},
  };
  for (const auto& c : cases) {
    HybridSlowStart h;
    h.OnPacketSent(100);
    bool exit = false;
    for (int i = 0; i < 8; ++i) exit = h.ShouldExitSlowStart(c.round_min + i * kMillisecond, c.min_rtt, 32);
    EXPECT_EQ(h.Found(), c.found) << c.min_rtt << " " << c.round_min;
    EXPECT_EQ(exit, c.found);
  }
  // Found at sample 8 with a window under 16 datagrams: no exit on that test.
  HybridSlowStart h;
  bool exit = false;
  for (int i = 0; i < 8; ++i) exit = h.ShouldExitSlowStart(60 * kMillisecond, 40 * kMillisecond, 15);
  EXPECT_TRUE(h.Found());
  EXPECT_FALSE(exit);
}

TEST(CubicSender, HystartEndsSlowStartThroughTheSender) {
  auto s = Make(false);
  FakeRttStats rtt;
  s->SetRTTStatsProvider(&rtt);
  rtt.Set(60 * kMillisecond, 40 * kMillisecond, 50 * kMillisecond);
  ByteCount in_flight = 0;
  SendRange(*s, 0, 31, in_flight);
  for (int i = 0; i < 8; ++i) s->MaybeExitSlowStart();
  EXPECT_EQ(s->SlowStartThreshold(), s->GetCongestionWindow());
  EXPECT_FALSE(s->InSlowStart());
}

TEST(CubicSender, DatagramSizeRaise) {
  // A window of exactly two datagrams follows the size; any other keeps its value.
  auto s = NewCubicSender(nullptr, false, 1280, 2560, 20000 * 1280);
  s->SetMaxDatagramSize(1452);
  EXPECT_EQ(s->GetCongestionWindow(), 2904);
  auto t = Make(false);
  t->SetMaxDatagramSize(1452);
  EXPECT_EQ(t->GetCongestionWindow(), 40960);
  // A lower size is ignored instead of stopping the process.
  t->SetMaxDatagramSize(1280);
  EXPECT_EQ(t->MaxDatagramSize(), 1452);
}

TEST(CubicSender, PacerBeforeAndAfterRttSample) {
  auto s = Make(false);
  FakeRttStats rtt;
  s->SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s->BandwidthEstimate(), kInfiniteBandwidth);
  // Ten datagrams of 1,252 bytes before any size is set.
  EXPECT_EQ(s->GetPacer().MaxBurstSize(), 12520);
  EXPECT_TRUE(s->HasPacingBudget(kT0));
  rtt.Set(100 * kMillisecond, 100 * kMillisecond, 100 * kMillisecond);
  // 40,960 B per 100 ms = 3,276,800 bit/s; the pacer runs at 1.25 x in bytes.
  EXPECT_EQ(s->BandwidthEstimate(), 3'276'800u);
  EXPECT_EQ(s->GetPacer().AdjustedBandwidth(), 512'000u);
  // The pacer keeps 1,252 bytes until a size is set; align it with the sender.
  s->SetMaxDatagramSize(1280);
  for (int i = 0; i < 10; ++i) s->OnPacketSent(kT0, 0, i, 1280, true);
  EXPECT_FALSE(s->HasPacingBudget(kT0));
  Time next = s->TimeUntilSend(0);
  EXPECT_GE(next, kT0 + kMillisecond);
  EXPECT_TRUE(s->HasPacingBudget(next));
}

}  // namespace
}  // namespace tarvo::quic
