/*
 * Tests BBR2 at three levels: the sender's starting values, the sampler and network model fed with
 * hand-made events, and the whole sender on a simulated link. The lower levels use round numbers
 * so that each expected value can be worked out by hand. The link test records modes and probe
 * phases after each event and then checks their order, the window limits and the goodput.
 */
#include "engine/vellquic/congestion_bbr2/bbr2_sender.h"

#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <vector>

#include "engine/vellquic/congestion/link_sim.h"

namespace corvane::vellquic::congestion_bbr2 {
namespace {

using congestion::testing::FakeRttStats;
using tarvo::quic::kMillisecond;
using tarvo::quic::kSecond;

constexpr Time kT0 = 1000 * kSecond;

// An initial window of 0 selects ten datagrams, while 32 x 1,280 is taken as given. The lower
// limit follows the initial window, but the upper one is 10,000 datagrams in both cases.
TEST(Bbr2Sender, InitialStateOfBothVariants) {
  struct Case {
    bool aggressive;
    ByteCount initial;
    ByteCount want_cwnd;
    double up_gain, down_gain, headroom;
  } cases[] = {
      {false, 0, 12800, 1.25, 0.9, 0.15},
      {true, 32 * 1280, 40960, 1.35, 0.85, 0.1},
  };
  for (const auto& c : cases) {
    auto s = NewBBR2Sender(nullptr, 1280, c.initial, c.aggressive);
    EXPECT_EQ(s->GetCongestionWindow(), c.want_cwnd);
    EXPECT_EQ(s->CwndLimits().Lo, c.want_cwnd);
    EXPECT_EQ(s->CwndLimits().Hi, 12'800'000);
    EXPECT_EQ(s->GetParams().ProbeBwProbeUpPacingGain, c.up_gain);
    EXPECT_EQ(s->GetParams().ProbeBwProbeDownPacingGain, c.down_gain);
    EXPECT_EQ(s->GetParams().InflightHiHeadroom, c.headroom);
    EXPECT_EQ(s->GetMode(), Mode::kStartup);
    EXPECT_EQ(s->GetCycle().Phase, CyclePhase::kNotStarted);
  }
  auto s = NewBBR2Sender(nullptr, 1280, 0, false);
  // 12,800 bytes per 100 ms is 1,024,000 bit/s, times 2.885.
  EXPECT_EQ(s->PacingRate(), 2'954'240u);
  EXPECT_TRUE(s->CanSend(12799));
  EXPECT_FALSE(s->CanSend(12800));
  // The window is full, so no point in time would allow a send; the next line, with nothing in
  // flight, may send at once.
  EXPECT_EQ(s->TimeUntilSend(12800), tarvo::quic::kInfiniteTime);
  EXPECT_EQ(s->TimeUntilSend(0), 0);
  EXPECT_EQ(s->GetPacer().MaxBurstSize(), 12800);
}

TEST(Bbr2Sender, TextForms) {
  EXPECT_EQ(ModeString(0), "STARTUP");
  EXPECT_EQ(ModeString(3), "PROBE_RTT");
  // Values outside the enumeration give a fixed text instead of failing.
  EXPECT_EQ(ModeString(9), "UNKNOWN");
  EXPECT_EQ(CyclePhaseString(0), "NOT_STARTED");
  EXPECT_EQ(CyclePhaseString(4), "UP");
  EXPECT_EQ(CyclePhaseString(-1), "UNKNOWN");
}

TEST(Bbr2Sender, DatagramSizeScalesBothWays) {
  auto s = NewBBR2Sender(nullptr, 1280, 0, false);
  // value x (new / old) in double precision, truncated: 12,800 x 1.134375 is
  // just under 14,520.
  s->SetMaxDatagramSize(1452);
  EXPECT_EQ(s->GetCongestionWindow(), 14519);
  // The exact product is 14,520,000, but the ratio has no exact double and the result falls just
  // below it.
  EXPECT_EQ(s->CwndLimits().Hi, 14'519'999);
  s->SetMaxDatagramSize(1280);  // a decrease is accepted and scales down
  // 14,519 x 1,280 / 1,452 is about 12,799.1, so the byte lost on the way up is not regained.
  EXPECT_EQ(s->GetCongestionWindow(), 12799);
}

TEST(Bbr2Sampler, FilterAndPacer) {
  ExtraAckedFilter f(10);
  f.Update({100, 1000, 5, 1}, 1);
  f.Update({100, 2000, 5, 2}, 2);  // equal: not strictly larger, best stays
  EXPECT_EQ(f.Get(0)->bytesAcked, 1000);
  // Strictly larger than 100, so this one replaces the best.
  f.Update({150, 2000, 5, 3}, 3);
  EXPECT_EQ(f.Best(), 150);

  // The epoch continues only while its bytes exceed what the bandwidth
  // explains; a new maximum bandwidth recomputes the remembered excess.
  MaxAckHeightTracker t(10, 1.0);
  // The first update only opens an epoch, so its 20,000 bytes count as no excess; they do count
  // towards the epoch's total.
  EXPECT_EQ(t.Update(8'000'000, false, 1, 10, 5, kT0, 20000), 0);
  EXPECT_TRUE(t.OpenedEpoch());
  // 10 ms at 1 MB/s explains 10,000 bytes; 25,000 acknowledged: 15,000 extra.
  EXPECT_EQ(t.Update(8'000'000, false, 2, 20, 8, kT0 + 10 * kMillisecond, 5000), 15000);
  EXPECT_FALSE(t.OpenedEpoch());
  EXPECT_EQ(t.Best(), 15000);
  // At 16 Mbit/s the same 25,000 bytes over 10 ms exceed 20,000 by 5,000.
  EXPECT_EQ(t.Update(16'000'000, true, 3, 30, 9, kT0 + 11 * kMillisecond, 10), 3010);
  EXPECT_EQ(t.Best(), 5000);
  // An acknowledgement of a packet sent after the epoch began opens a new one.
  EXPECT_EQ(t.Update(16'000'000, false, 4, 40, 31, kT0 + 12 * kMillisecond, 10), 0);
  EXPECT_TRUE(t.OpenedEpoch());

  Bandwidth rate = 0;
  // The callback captures rate by reference, so later assignments change what the pacer sees.
  Pacer p(1280, [&] { return rate; });
  EXPECT_EQ(p.MaxBurstSize(), 12800);
  p.SentPacket(kT0, 1280);
  EXPECT_EQ(p.TimeUntilSend(), 0);  // rate 0: full burst, no waiting
  rate = 100'000'000;               // 125 Mbit/s adjusted: 2 ms hold 31,250 bytes
  EXPECT_EQ(p.MaxBurstSize(), 31250);
  // 30 x 1,280 is 38,400 bytes, more than the burst of 31,250, so the budget runs out.
  for (int i = 0; i < 30; ++i) p.SentPacket(kT0 + 1, 1280);
  Time next = p.TimeUntilSend();
  // A datagram takes only about 82 µs at the adjusted rate, yet the wait is at least one
  // millisecond.
  EXPECT_GE(next, kT0 + 1 + kMillisecond);
}

// Drives the model without a sender, so no mode handler changes the gains and the STARTUP pacing
// gain stays in force.
TEST(Bbr2Model, StartupLossLowersTheBandwidthBoundWithAFloor) {
  Params params = DefaultParams();
  NetworkModel m(&params, 100 * kMillisecond);
  ByteCount in_flight = 0;
  PacketNumber pn = 0;
  // Sends 1,000-byte packets one millisecond apart; the in-flight count passed on already includes
  // the packet being sent.
  auto send = [&](Time at, int count) {
    for (int i = 0; i < count; ++i) {
      in_flight += 1000;
      m.OnPacketSent(at + i * kMillisecond, in_flight, pn++, 1000, true);
    }
  };
  // Acknowledges a closed range of packets, reports the given losses, and carries the model's
  // in-flight result over to the next step.
  auto event = [&](Time at, PacketNumber first_acked, PacketNumber last_acked,
                   std::vector<PacketNumber> lost) {
    std::vector<AckedPacketInfo> a;
    std::vector<LostPacketInfo> l;
    for (PacketNumber p = first_acked; p <= last_acked; ++p) a.push_back({p, 1000, 0, 0});
    for (PacketNumber p : lost) l.push_back({p, 1000});
    CongestionEvent e;
    e.EventTime = at;
    e.PriorBytesInFlight = in_flight;
    e.PriorCwnd = 20000;
    // In the default lower-bound mode this flag would block the cut; the mode used here cuts on
    // loss even while probing.
    e.IsProbingForBandwidth = true;
    m.OnCongestionEventStart(at, a, l, &e);
    in_flight = e.BytesInFlight;
    return e;
  };
  send(kT0, 10);
  event(kT0 + 50 * kMillisecond, 0, 9, {});
  send(kT0 + 50 * kMillisecond, 10);
  event(kT0 + 100 * kMillisecond, 10, 19, {});
  ASSERT_GT(m.MaxBandwidth(), 0u);
  // Two loss-free rounds give a bandwidth estimate but no lower bound.
  EXPECT_FALSE(m.bandwidth_lo.has_value());
  send(kT0 + 100 * kMillisecond, 10);
  // 7,000 bytes are acknowledged and 2,000 lost out of 10,000 in flight; packet 29 stays
  // outstanding.
  CongestionEvent e = event(kT0 + 150 * kMillisecond, 20, 26, {27, 28});
  ASSERT_TRUE(e.SampleMaxBandwidth.has_value());
  ASSERT_TRUE(m.bandwidth_lo.has_value());
  // Lowered by the lost share of max(BDP, prior in flight), floored at
  // (1.25 / 2.773) of the event's sample.
  EXPECT_LT(*m.bandwidth_lo, m.MaxBandwidth());
  EXPECT_GE(*m.bandwidth_lo, ScaleBandwidth(*e.SampleMaxBandwidth, 1.25 / 2.773));
  // Two packets lost in one event count as one loss event, while the bytes are summed.
  EXPECT_EQ(m.loss_events_in_round, 1);
  EXPECT_EQ(m.bytes_lost_in_round, 2000);
}

// A round can end only on an acknowledgement, even a full second after sending. The bytes in
// flight still fall, from 4,000 to 2,000, and packets 2 and 3 stay tracked.
TEST(Bbr2Model, LossOnlyEventEndsNoRound) {
  Params params = DefaultParams();
  NetworkModel m(&params, 100 * kMillisecond);
  for (PacketNumber pn = 0; pn < 4; ++pn) m.OnPacketSent(kT0, (pn + 1) * 1000, pn, 1000, true);
  std::vector<LostPacketInfo> lost = {{0, 1000}, {1, 1000}};
  CongestionEvent e;
  e.PriorBytesInFlight = 4000;
  m.OnCongestionEventStart(kT0 + kSecond, {}, lost, &e);
  EXPECT_FALSE(e.EndOfRoundTrip);
  EXPECT_FALSE(e.SampleMaxBandwidth.has_value());
  EXPECT_FALSE(e.SampleMinRtt.has_value());
  EXPECT_EQ(e.BytesLost, 2000);
  EXPECT_EQ(e.BytesInFlight, 2000);
  EXPECT_EQ(m.sampler.Tracked(), 2u);
}

TEST(Bbr2Sender, ConvergesAndWalksTheProbeCycle) {
  std::set<int> phases;
  auto s = NewBBR2Sender(nullptr, 1280, 0, false);
  congestion::testing::LinkConfig config;
  config.rate_bps = 20'000'000;
  config.duration = 14 * kSecond;
  // Leaves the first four seconds, with STARTUP and DRAIN, out of the goodput.
  config.measure_from = 4 * kSecond;
  bool saw_probe_rtt = false;
  std::vector<Mode> modes;
  config.after_event = [&] {
    if (modes.empty() || modes.back() != s->GetMode()) modes.push_back(s->GetMode());
    if (s->GetMode() == Mode::kProbeBw) phases.insert(static_cast<int>(s->GetCycle().Phase));
    if (s->GetMode() == Mode::kProbeRtt) saw_probe_rtt = true;
    // A failed ASSERT here returns from the callback only; the link run goes on and the failure is
    // still reported.
    ASSERT_GE(s->GetCongestionWindow(), 12800);
    ASSERT_LE(s->GetCongestionWindow(), 12'800'000);
  };
  auto r = congestion::testing::RunLink(*s, config);
  std::cout << r.Summary("bbr2", config) << "\n";
  // Losses while probing bound the bytes in flight near the path's capacity
  // (one bandwidth-delay product of 100,000 bytes plus the 100,000-byte buffer).
  EXPECT_LE(s->Model().inflight_hi, 250'000);
  EXPECT_GE(r.goodput_bps, 0.9 * static_cast<double>(config.rate_bps));
  EXPECT_TRUE(phases.count(static_cast<int>(CyclePhase::kDown)));
  EXPECT_TRUE(phases.count(static_cast<int>(CyclePhase::kCruise)));
  EXPECT_TRUE(phases.count(static_cast<int>(CyclePhase::kUp)));
  EXPECT_TRUE(saw_probe_rtt);
  // STARTUP -> DRAIN -> PROBE_BW -> PROBE_RTT -> PROBE_BW; never back to STARTUP.
  ASSERT_GE(modes.size(), 5u);
  EXPECT_EQ(modes[0], Mode::kStartup);
  EXPECT_EQ(modes[1], Mode::kDrain);
  EXPECT_EQ(modes[2], Mode::kProbeBw);
  EXPECT_EQ(modes[3], Mode::kProbeRtt);
  EXPECT_EQ(modes[4], Mode::kProbeBw);
  // Starts at index 1 because the first entry is STARTUP itself.
  for (std::size_t i = 1; i < modes.size(); ++i) EXPECT_NE(modes[i], Mode::kStartup);
}

}  // namespace
}  // namespace corvane::vellquic::congestion_bbr2
