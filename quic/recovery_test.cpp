// Loss recovery on synthetic packets and ACK frames: the sent-packet store,
// both loss thresholds, the probe timeout and the sender's call order.
#include "quic/recovery.h"

#include <gtest/gtest.h>

#include <string>

#include "quic/testing/clock.h"

namespace tarvo::quic {
namespace {

using testing::kT0;

// One logged sender call. The defaulted comparison covers the name, arguments and packet lists, so
// comparing two vectors of these checks calls, arguments and order at once.
struct Call {
  std::string op;
  int64_t a = 0, b = 0;
  std::vector<int64_t> acked, lost;
  bool operator==(const Call&) const = default;
};

// A sender whose answers a test sets through window and budget, and which logs the calls whose
// order matters. Sends and setup calls stay out of the log, so they do not disturb exact
// comparisons of it.
class Recorder final : public CongestionControlEx {
 public:
  explicit Recorder(std::vector<Call>* log) : log_(log) {}
  bool CanSend(ByteCount in_flight) override { return in_flight < window; }
  ByteCount GetCongestionWindow() override { return window; }
  bool HasPacingBudget(Time) override { return budget; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override { log_->push_back({"MaybeExitSlowStart"}); }
  void OnCongestionEvent(PacketNumber pn, ByteCount, ByteCount prior) override {
    log_->push_back({"OnCongestionEvent", pn, prior});
  }
  void OnPacketAcked(PacketNumber pn, ByteCount, ByteCount prior, Time) override {
    log_->push_back({"OnPacketAcked", pn, prior});
  }
  void OnPacketSent(Time, ByteCount, PacketNumber, ByteCount, bool) override {}
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount) override {}
  void SetRTTStatsProvider(RTTStatsProvider*) override {}
  Time TimeUntilSend(ByteCount) override { return kT0 + 5 * kMillisecond; }
  void OnAppLimited(ByteCount in_flight) override { log_->push_back({"OnAppLimited", in_flight}); }
  void OnCongestionEventEx(ByteCount prior, Time, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override {
    // The event time is not kept, so b stays 0 and expected entries carry a 0 after the prior
    // bytes.
    Call c{"OnCongestionEventEx", prior};
    for (auto& x : acked) c.acked.push_back(x.packet_number);
    for (auto& x : lost) c.lost.push_back(x.packet_number);
    log_->push_back(c);
  }
  void OnPacketsLost(PacketNumber least) override { log_->push_back({"OnPacketsLost", least}); }

  ByteCount window = 1 << 20;
  bool budget = true;

 private:
  // Not owned. The fixture declares its log before the Recovery that owns this sender, so the log
  // is destroyed later.
  std::vector<Call>* log_;
};

// Records what recovery hands back, by the first frame's sequence field.
class Frames final : public RecoveryDelegate {
 public:
  void OnPacketAcked(PacketSpace, const SentPacket&, std::span<const SentFrame> f) override {
    acked.push_back(Tag(f));
  }
  void OnPacketLost(PacketSpace, const SentPacket&, std::span<const SentFrame> f) override {
    lost.push_back(Tag(f));
  }
  void Requeue(PacketSpace, std::span<const SentFrame> f) override { requeued.push_back(Tag(f)); }
  static int64_t Tag(std::span<const SentFrame> f) { return f.empty() ? -1 : int64_t(f[0].a); }
  std::vector<int64_t> acked, lost, requeued;
};

// Each range is {smallest, largest}, the highest range first: {{9, 9}, {3, 5}} acknowledges 9 and
// 3 to 5.
AckFrame Ack(std::vector<AckRange> descending) {
  AckFrame a;
  a.ranges = std::move(descending);
  return a;
}

class RecoveryTest : public ::testing::Test {
 protected:
  // Make() sets sender and hands out the address of log, so both must be declared before r.
  // Members are initialized in declaration order, and a sender declared later would be reset to
  // null by its own initializer.
  RecoveryTest() : r(Make()) {}
  std::unique_ptr<CongestionControl> Make() {
    auto s = std::make_unique<Recorder>(&log);
    sender = s.get();
    return s;
  }
  // One ack-eliciting 1000-byte packet whose frame is tagged with its number.
  void Send(Time at, PacketSpace space = kAppSpace, bool mtu_probe = false) {
    uint64_t pn = r.next_packet_number(space);
    SentFrame f{SentFrame::kMaxData, pn};
    r.OnPacketSent(space, pn, {at, 1000, true, true, mtu_probe}, std::span(&f, 1), at);
  }
  void AckOnly(Time at) {
    r.OnPacketSent(kAppSpace, r.next_packet_number(kAppSpace), {at, 50, false, false, false}, {}, at);
  }
  TimerInputs Confirmed() {
    TimerInputs in;
    in.handshake_complete = in.handshake_confirmed = true;
    return in;
  }

  std::vector<Call> log;
  Recorder* sender = nullptr;
  Recovery r;
  Frames d;
};

// From the second round on, seven packets join two survivors. In that round the slots for 8 to 26
// are held at once, 19 of them, which outgrows the ring's first 16.
TEST(SentPacketStore, KeepsEachPacketsFramesAcrossGapsAndRingGrowth) {
  SentPacketStore s;
  std::vector<SentFrame> out;
  uint64_t pn = 0;
  // Packets go in with gaps (ack-only packets are not kept) and leave out of
  // order, many times over the ring's first size.
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 7; ++i, pn += 2) {
      SentFrame f[2] = {{SentFrame::kStream, pn, 1}, {SentFrame::kStream, pn, 2}};
      s.Add(pn, {Time(pn), 100, true, true, false}, std::span(f, size_t(i % 2 + 1)));
    }
    // In the first round pn ends at 14: 10, 0, 4, 2 and 6 leave, while 8 and 12 survive. The
    // lowest is then 8, which is pn - 6.
    std::vector<uint64_t> leave = {pn - 4, pn - 14, pn - 10, pn - 12, pn - 8};
    // The previous round's survivors go last, so the front is trimmed.
    if (round > 0) leave.insert(leave.end(), {pn - 16, pn - 20});
    for (uint64_t gone : leave) {
      auto* e = s.Find(gone);
      ASSERT_NE(e, nullptr) << gone;
      out.clear();
      s.CopyFrames(*e, out);
      ASSERT_FALSE(out.empty());
      for (auto& f : out) EXPECT_EQ(f.a, gone);
      s.Remove(gone);
      EXPECT_EQ(s.Find(gone), nullptr);
    }
    EXPECT_EQ(s.Lowest(), pn - 6);
    EXPECT_EQ(s.count(), 2u);
  }
  std::vector<uint64_t> seen;
  s.ForEach(0, UINT64_MAX, [&](uint64_t n, SentPacketStore::Entry& e) {
    out.clear();
    s.CopyFrames(e, out);
    EXPECT_EQ(out.size(), size_t(e.frames_count));
    EXPECT_EQ(out[0].a, n);
    seen.push_back(n);
    return true;
  });
  EXPECT_EQ(seen.size(), s.count());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(s.Find(1), nullptr);  // never stored
  // A cleared store must accept a later number and give back its new frame rather than one left in
  // the ring.
  s.Clear();
  EXPECT_TRUE(s.empty());
  SentFrame f{SentFrame::kStream, 9999};
  s.Add(pn + 5, {}, std::span(&f, 1));
  out.clear();
  s.CopyFrames(*s.Find(pn + 5), out);
  EXPECT_EQ(out[0].a, 9999u);
}

TEST_F(RecoveryTest, AckDrivesTheSenderInTheAgreedOrder) {
  for (int i = 0; i < 6; ++i) Send(kT0 + i * kMillisecond);  // 0..5
  Send(kT0 + 6 * kMillisecond, kAppSpace, true);             // 6: path-MTU probe
  Send(kT0 + 7 * kMillisecond);                              // 7
  AckOnly(kT0 + 8 * kMillisecond);                           // 8
  Send(kT0 + 9 * kMillisecond);                              // 9
  ASSERT_EQ(r.bytes_in_flight(), 9000);
  log.clear();
  // 3..5 and 9 are acknowledged. The 21 ms sample puts everything sent up
  // to 6 past the time threshold (0..2 and the probe are lost); 7 is not.
  Time now = kT0 + 30 * kMillisecond;
  // 9/8 of 21 ms is 23.625 ms. At this time 6 has been out for 24 ms and 7 for 23 ms.
  ASSERT_FALSE(r.OnAck(kAppSpace, Ack({{9, 9}, {3, 5}}), 0, now, d));
  // Losses come before acknowledgements, and the prior bytes are 9000 throughout, the count from
  // before the frame was handled. The probe, 6, is in the batch of losses but gets no
  // OnCongestionEvent of its own. The last entry names 7, the lowest packet still kept.
  std::vector<Call> want = {
      {"MaybeExitSlowStart"},
      {"OnCongestionEvent", 0, 9000},
      {"OnCongestionEvent", 1, 9000},
      {"OnCongestionEvent", 2, 9000},
      {"OnPacketAcked", 3, 9000},
      {"OnPacketAcked", 4, 9000},
      {"OnPacketAcked", 5, 9000},
      {"OnPacketAcked", 9, 9000},
      {"OnCongestionEventEx", 9000, 0, {3, 4, 5, 9}, {0, 1, 2, 6}},
      {"OnPacketsLost", 7},
  };
  EXPECT_EQ(log, want);
  EXPECT_EQ(d.acked, (std::vector<int64_t>{3, 4, 5, 9}));
  EXPECT_EQ(d.lost, (std::vector<int64_t>{0, 1, 2, 6}));
  EXPECT_EQ(r.bytes_in_flight(), 1000);  // 7 remains
  EXPECT_EQ(r.sent(kAppSpace).count(), 1u);

  // The same frame again changes nothing; an ack of a packet never sent is a
  // violation.
  log.clear();
  EXPECT_FALSE(r.OnAck(kAppSpace, Ack({{9, 9}, {3, 5}}), 0, now, d));
  EXPECT_TRUE(log.empty());
  auto err = r.OnAck(kAppSpace, Ack({{10, 10}}), 0, now, d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, uint64_t(TransportCode::kProtocolViolation));
}

TEST_F(RecoveryTest, TimeThresholdArmsTheLossTimerAndTheTimerDeclaresTheLoss) {
  Send(kT0);                       // 0
  Send(kT0 + 100 * kMillisecond);  // 1
  Time now = kT0 + 200 * kMillisecond;
  ASSERT_FALSE(r.OnAck(kAppSpace, Ack({{1, 1}}), 0, now, d));
  // The RTT sample is 100 ms: 0 was sent 200 ms ago, past 9/8 of it.
  EXPECT_EQ(r.rtt().LatestRTT(), 100 * kMillisecond);
  EXPECT_EQ(d.lost, std::vector<int64_t>{0});

  Send(now + 15 * kMillisecond);  // 2
  Send(now + 18 * kMillisecond);  // 3
  Send(now + 20 * kMillisecond);  // 4
  log.clear();
  // At this time 2 is 105 ms old and 3 is 102 ms old, both under 112.5 ms. The sample from 4 is
  // again 100 ms, so the smoothed value does not move.
  ASSERT_FALSE(r.OnAck(kAppSpace, Ack({{4, 4}}), 0, now + 120 * kMillisecond, d));
  // 2 and 3 are within both thresholds: the timer goes off when 2 passes
  // 9/8 of the RTT.
  ASSERT_EQ(r.rtt().SmoothedRTT(), 100 * kMillisecond);
  Duration threshold = 100 * kMillisecond * 9 / 8;
  EXPECT_EQ(d.lost, std::vector<int64_t>{0});
  EXPECT_EQ(r.LossTimer(Confirmed()), now + 15 * kMillisecond + threshold);
  log.clear();
  // Timer losses: no acknowledgements and no slow-start check.
  EXPECT_FALSE(r.OnLossTimeout(now + 15 * kMillisecond + threshold, Confirmed(), d));
  std::vector<Call> want = {{"OnCongestionEvent", 2, 2000}, {"OnCongestionEventEx", 2000, 0, {}, {2}}};
  EXPECT_EQ(log, want);
  EXPECT_EQ(d.lost, (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(r.LossTimer(Confirmed()), now + 18 * kMillisecond + threshold);
}

TEST_F(RecoveryTest, ProbeTimeoutBacksOffAndRepeatsTheOldestTwoPackets) {
  for (int i = 0; i < 4; ++i) Send(kT0);
  // With no sample yet the sum is 333 ms, four times 166.5 ms and 25 ms of acknowledgement delay:
  // 1024 ms.
  Duration pto = r.rtt().PTO(true);
  EXPECT_EQ(r.LossTimer(Confirmed()), kT0 + pto);
  // Before the handshake confirms, 1-RTT packets arm no timer.
  TimerInputs server = Confirmed();
  server.handshake_confirmed = false;
  server.server = true;
  EXPECT_EQ(r.LossTimer(server), kInfiniteTime);

  EXPECT_TRUE(r.OnLossTimeout(kT0 + pto, Confirmed(), d));
  // The frames of the two oldest packets go again, but the packets stay in flight, so the next
  // deadline still counts from kT0, with the interval doubled.
  EXPECT_EQ(d.requeued, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(r.probes(kAppSpace), 2);
  EXPECT_EQ(r.LossTimer(Confirmed()), kT0 + 2 * pto);
  r.OnProbeSent(kAppSpace);
  r.OnProbeSent(kAppSpace);
  r.OnProbeSent(kAppSpace);
  EXPECT_EQ(r.probes(kAppSpace), 0);
  EXPECT_TRUE(r.OnLossTimeout(kT0 + 2 * pto, Confirmed(), d));
  EXPECT_EQ(r.LossTimer(Confirmed()), kT0 + 4 * pto);
  // An acknowledgement ends the back-off.
  ASSERT_FALSE(r.OnAck(kAppSpace, Ack({{0, 3}}), 0, kT0 + 5 * pto, d));
  Send(kT0 + 5 * pto);
  // PTO is asked for again instead of reusing pto, since the acknowledgement gave a first RTT
  // sample of 5 * pto.
  EXPECT_EQ(r.LossTimer(Confirmed()), kT0 + 5 * pto + r.rtt().PTO(true));
}

TEST_F(RecoveryTest, ClientProbesForTheServersFlightWithNothingInFlight) {
  TimerInputs client;
  client.last_activity = kT0;
  // With nothing in flight the client counts from last_activity. PTO(false) leaves out the
  // acknowledgement delay: 333 ms + 666 ms = 999 ms.
  EXPECT_EQ(r.LossTimer(client), kT0 + r.rtt().PTO(false));
  Send(kT0 + kSecond, kInitialSpace);
  r.Discard(kInitialSpace);
  EXPECT_EQ(r.bytes_in_flight(), 0);
  client.handshake_keys = true;
  // The discarded packet, sent a second later, does not move the deadline.
  EXPECT_EQ(r.LossTimer(client), kT0 + r.rtt().PTO(false));
  // The timer picks the handshake space when it has no packets in flight.
  EXPECT_TRUE(r.OnLossTimeout(kT0 + kSecond, client, d));
  EXPECT_EQ(r.probes(kHandshakeSpace), 2);
  // A server blocked by the amplification limit arms nothing.
  TimerInputs blocked;
  blocked.server = blocked.amplification_blocked = true;
  // A packet in flight would arm a timer for an unblocked server, so the infinite result comes
  // from the block.
  Send(kT0, kHandshakeSpace);
  EXPECT_EQ(r.LossTimer(blocked), kInfiniteTime);
}

TEST_F(RecoveryTest, PacingAndAppLimitedReports) {
  sender->budget = false;
  auto a = r.CheckSend(kT0);
  EXPECT_TRUE(a.window_open);
  EXPECT_TRUE(a.blocked);
  EXPECT_EQ(r.pacing_wait(), kT0 + 5 * kMillisecond);
  r.OnPacingTimer(kT0 + 5 * kMillisecond);
  EXPECT_EQ(r.pacing_wait(), 0);
  sender->budget = true;
  sender->window = 1000;
  Send(kT0);
  a = r.CheckSend(kT0);
  EXPECT_FALSE(a.window_open);
  // 1000 bytes in flight close a window of 1000. blocked is set for a full window too, so
  // window_open tells the two cases apart.
  EXPECT_TRUE(a.blocked);

  log.clear();
  // The second call is silent because nothing went out in between. After a send the report is due
  // again, and the call with false neither logs nor uses it up, which makes two entries.
  r.OnNothingToSend(true);
  r.OnNothingToSend(true);
  r.OnSomethingSent();
  r.OnNothingToSend(false);
  r.OnNothingToSend(true);
  EXPECT_EQ(log, (std::vector<Call>{{"OnAppLimited", 1000}, {"OnAppLimited", 1000}}));
}

TEST_F(RecoveryTest, RejectedEarlyDataIsForgottenAndSentAgain) {
  Send(kT0);
  AckOnly(kT0);
  Send(kT0);
  r.ForgetRejectedEarlyData(d);
  // 1 was ack-only and not kept in the store, so it has nothing to send again.
  EXPECT_EQ(d.requeued, (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(r.bytes_in_flight(), 0);
  EXPECT_TRUE(r.sent(kAppSpace).empty());
  // Forgetting packets does not give their numbers back: QUIC forbids using a number twice in one
  // space.
  EXPECT_EQ(r.next_packet_number(kAppSpace), 3u);
}

}  // namespace
}  // namespace tarvo::quic
