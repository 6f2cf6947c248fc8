// The order in which a connection drives its congestion sender.
#include <gtest/gtest.h>

#include "quic/testing/sim.h"

namespace tarvo::quic {
namespace {

using testing::SimPath;

// One logged call. The meaning of a, b and c depends on op: they hold the arguments in the order
// the recording method pushes them, so for OnPacketSent they are bytes in flight, packet size and
// 1 for a retransmittable packet. The two vectors are filled just for OnCongestionEventEx.
struct Call {
  std::string op;
  int64_t a = 0, b = 0, c = 0;
  std::vector<int64_t> acked, lost;
};

// Stands in for a real sender and answers with constants, so neither pacing nor a shrinking window
// shapes the log. It writes through a borrowed pointer, so the vector has to be alive whenever the
// connection calls the sender.
class RecordingSender final : public CongestionControlEx {
 public:
  explicit RecordingSender(std::vector<Call>* log) : log_(log) {}
  bool CanSend(ByteCount in_flight) override {
    log_->push_back({"CanSend", in_flight});
    // Agrees with the fixed window: 262143 bytes in flight may send, 262144 may not.
    return in_flight < 256 * 1024;
  }
  // Not logged, so a window query cannot come between two entries that the test expects to be
  // adjacent.
  ByteCount GetCongestionWindow() override { return 256 * 1024; }
  bool HasPacingBudget(Time) override {
    log_->push_back({"HasPacingBudget"});
    return true;
  }
  bool InRecovery() override {
    log_->push_back({"InRecovery"});
    return false;
  }
  bool InSlowStart() override {
    log_->push_back({"InSlowStart"});
    return false;
  }
  void MaybeExitSlowStart() override { log_->push_back({"MaybeExitSlowStart"}); }
  void OnCongestionEvent(PacketNumber pn, ByteCount lost, ByteCount prior) override {
    log_->push_back({"OnCongestionEvent", pn, lost, prior});
  }
  void OnPacketAcked(PacketNumber pn, ByteCount bytes, ByteCount prior, Time) override {
    log_->push_back({"OnPacketAcked", pn, bytes, prior});
  }
  void OnPacketSent(Time, ByteCount in_flight, PacketNumber pn, ByteCount bytes,
                    bool retransmittable) override {
    log_->push_back({"OnPacketSent", in_flight, bytes, retransmittable ? 1 : 0});
    (void)pn;
  }
  void OnRetransmissionTimeout(bool) override { log_->push_back({"OnRetransmissionTimeout"}); }
  void SetMaxDatagramSize(ByteCount size) override { log_->push_back({"SetMaxDatagramSize", size}); }
  void SetRTTStatsProvider(RTTStatsProvider* p) override {
    log_->push_back({"SetRTTStatsProvider", p ? 1 : 0});
  }
  Time TimeUntilSend(ByteCount) override {
    log_->push_back({"TimeUntilSend"});
    return 0;
  }
  void OnAppLimited(ByteCount in_flight) override { log_->push_back({"OnAppLimited", in_flight}); }
  void OnCongestionEventEx(ByteCount prior, Time, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override {
    // The packet numbers are copied out because the spans need not outlive this call.
    Call c{"OnCongestionEventEx", prior};
    for (auto& a : acked) c.acked.push_back(a.packet_number);
    for (auto& l : lost) c.lost.push_back(l.packet_number);
    log_->push_back(c);
  }
  void OnPacketsLost(PacketNumber least) override { log_->push_back({"OnPacketsLost", least}); }

 private:
  std::vector<Call>* log_;
};

TEST(CongestionOrder, ConnectionDrivesTheSenderInTheAgreedOrder) {
  std::vector<Call> log;
  SimPath::Options o;
  // Some loss is needed for the lost_events check at the end.
  o.loss = 0.05;
  o.seed = 3;
  o.bytes_per_second = 10'000'000;
  o.client_config.congestion = [&](ByteCount) { return std::make_unique<RecordingSender>(&log); };
  SimPath p(o);
  p.Connect();
  ASSERT_TRUE(p.RunUntil([&] { return p.client->handshake_confirmed() && p.server; }));
  auto id = p.client->OpenStream(false);
  ASSERT_TRUE(id);
  std::vector<uint8_t> data(400 * 1024, 0x5a);
  size_t written = 0, received = 0;
  bool fin = false;
  std::optional<uint64_t> sid;
  std::vector<uint8_t> buf(65536);
  p.on_step = [&] {
    if (written < data.size()) {
      // The stream may take less than it is offered. written grows by the accepted count, so the
      // next step offers the rest.
      written += *p.client->WriteStream(*id, std::span(data).subspan(written), true);
    }
    if (!sid) sid = p.server->AcceptStream(false);
    if (sid && !fin) {
      auto r = p.server->ReadStream(*sid, buf);
      // A failed ASSERT here leaves just this lambda, not the test body.
      ASSERT_TRUE(r);
      received += r->bytes;
      fin = r->fin;
    }
  };
  // Waiting for nothing in flight as well as fin puts the acknowledgements or losses of the last
  // packets into the log before it is read.
  ASSERT_TRUE(p.RunUntil([&] { return fin && p.client->bytes_in_flight() == 0; }))
      << "received " << received << " in flight " << p.client->bytes_in_flight() << " lost "
      << p.client->stats().packets_lost << " pto " << p.client->stats().pto_count << " closing "
      << p.client->closing() << p.server->closing() << " " << p.server->close_info().reason;
  EXPECT_EQ(received, data.size());

  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].op, "SetRTTStatsProvider");
  EXPECT_EQ(log[0].a, 1);
  int events = 0, lost_events = 0, sent = 0;
  // Starts at 1 because entry 0 is checked above, which also keeps log[i - 1] valid.
  for (size_t i = 1; i < log.size(); ++i) {
    const auto& c = log[i];
    EXPECT_NE(c.op, "SetRTTStatsProvider");
    EXPECT_NE(c.op, "InRecovery");
    EXPECT_NE(c.op, "InSlowStart");
    EXPECT_NE(c.op, "OnRetransmissionTimeout");
    if (c.op == "HasPacingBudget") {
      EXPECT_EQ(log[i - 1].op, "CanSend") << i;
    }
    if (c.op == "OnPacketSent") {
      ++sent;
      // Bytes in flight already include a retransmittable packet.
      if (c.c) {
        EXPECT_GE(c.a, c.b);
      }
    }
    if (c.op == "OnPacketsLost") {
      EXPECT_EQ(log[i - 1].op, "OnCongestionEventEx");
    }
    if (c.op != "OnCongestionEventEx") continue;
    ++events;
    if (!c.lost.empty()) ++lost_events;
    EXPECT_TRUE(std::is_sorted(c.acked.begin(), c.acked.end()));
    EXPECT_TRUE(std::is_sorted(c.lost.begin(), c.lost.end()));
    // Walk back over this event's calls: acks after losses after the
    // slow-start check, all with the same prior bytes in flight.
    size_t j = i;
    std::vector<int64_t> acked, lost;
    // Walking backwards and inserting at the front restores the call order. For losses 5 and 6,
    // then acks 8 and 9, then the event, this loop yields {8, 9} and the next one {5, 6}.
    while (j > 0 && log[j - 1].op == "OnPacketAcked") {
      --j;
      acked.insert(acked.begin(), log[j].a);
      EXPECT_EQ(log[j].c, c.a);
    }
    while (j > 0 && log[j - 1].op == "OnCongestionEvent") {
      --j;
      lost.insert(lost.begin(), log[j].a);
      EXPECT_EQ(log[j].c, c.a);
    }
    EXPECT_EQ(acked, c.acked) << "event at " << i;
    // Every loss reported one by one is in the event's lost records; only
    // path-MTU probes appear in the records alone.
    EXPECT_TRUE(std::includes(c.lost.begin(), c.lost.end(), lost.begin(), lost.end())) << "event at " << i;
    EXPECT_LE(c.lost.size(), lost.size() + 1) << "event at " << i;
    if (c.acked.empty()) {
      // Timer-driven losses: no acknowledgements, no slow-start check.
      EXPECT_NE(log[j - 1].op, "MaybeExitSlowStart");
    }
  }
  // These lower bounds keep the loop above from passing with nothing to check.
  EXPECT_GT(sent, 200);
  EXPECT_GT(events, 20);
  EXPECT_GT(lost_events, 0);
}

// Here the sender is swapped on a running connection instead of coming from the config.
TEST(CongestionOrder, ReplacedSenderGetsRttStatsFirst) {
  SimPath p({});
  p.Connect();
  ASSERT_TRUE(p.RunUntil([&] { return p.client->handshake_confirmed(); }));
  std::vector<Call> log;
  p.client->SetCongestionControl(std::make_unique<RecordingSender>(&log));
  ASSERT_TRUE(p.client->OpenStream(true));
  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(p.client->WriteStream(*id, std::vector<uint8_t>(5000, 1), true));
  // The predicate stays false, so this just lets the connection run until the time limit.
  p.RunUntil([&] { return false; }, kSecond);
  ASSERT_GT(log.size(), 3u);
  EXPECT_EQ(log[0].op, "SetRTTStatsProvider");
  // 256 KiB is the constant RecordingSender returns, which shows that the new sender is the one in
  // use.
  EXPECT_EQ(p.client->congestion()->GetCongestionWindow(), 256 * 1024);
}

}  // namespace
}  // namespace tarvo::quic
