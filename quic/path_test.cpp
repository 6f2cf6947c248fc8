// The path on its own: validation of an address the peer moved to, the
// amplification limit while it is unproven, and path-MTU probing.
#include "quic/path.h"

#include <gtest/gtest.h>

#include "quic/testing/clock.h"
#include "quic/testing/frames.h"

namespace tarvo::quic {
namespace {

using testing::kT0;

Endpoint Ep(uint16_t port) { return Endpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

// Frames the path writes into one packet, with what recovery would keep.
std::vector<Frame> Written(PathManager& p, size_t limit = 1200, std::vector<SentFrame>* sent = nullptr) {
  static std::vector<uint8_t> out;  // decoded frames point into it until the next call
  std::vector<SentFrame> frames;
  auto got = testing::WrittenFrames(out, frames, limit, [&](PacketWriter& w) { p.WriteFrames(w); });
  if (sent) *sent = frames;
  return got;
}

TEST(PathManager, NewAddressIsChallengedAndProvenByTheRightResponse) {
  PathManager p;
  p.set_remote(Ep(1000));
  EXPECT_FALSE(p.OnPeerAddress(Ep(1000), kT0, 100 * kMillisecond)) << "same address";
  ASSERT_TRUE(p.OnPeerAddress(Ep(2000), kT0, 100 * kMillisecond));
  EXPECT_EQ(p.remote(), Ep(2000));
  EXPECT_TRUE(p.validating());
  EXPECT_EQ(p.deadline(), kT0 + 3 * kSecond) << "at least the initial RTT for an unknown path";
  ASSERT_TRUE(p.frames_due());
  std::vector<SentFrame> sent;
  auto frames = Written(p, 1200, &sent);
  ASSERT_EQ(frames.size(), 1u);
  auto challenge = std::get<PathChallengeFrame>(frames[0]).data;
  EXPECT_FALSE(p.frames_due());
  // Lost: the same challenge goes again.
  p.Requeue(sent[0]);
  EXPECT_EQ(std::get<PathChallengeFrame>(Written(p)[0]).data, challenge);
  // Acknowledged with no answer yet: the answer was lost, so again.
  EXPECT_FALSE(p.frames_due());
  p.OnChallengeAcked();
  EXPECT_EQ(std::get<PathChallengeFrame>(Written(p)[0]).data, challenge);

  auto wrong = challenge;
  wrong[0] ^= 1;
  EXPECT_FALSE(p.OnResponse(wrong));
  EXPECT_TRUE(p.validating());
  EXPECT_TRUE(p.OnResponse(challenge));
  EXPECT_FALSE(p.validating());
  EXPECT_EQ(p.deadline(), kInfiniteTime);
  // Proven: a lost or acknowledged challenge is not repeated.
  p.Requeue(sent[0]);
  p.OnChallengeAcked();
  EXPECT_FALSE(p.frames_due());
}

TEST(PathManager, FallsBackToTheProvenAddress) {
  // The peer comes back before answering: no challenge needed.
  PathManager back;
  back.set_remote(Ep(1000));
  ASSERT_TRUE(back.OnPeerAddress(Ep(2000), kT0, 2 * kSecond));
  EXPECT_EQ(back.deadline(), kT0 + 6 * kSecond);
  EXPECT_FALSE(back.OnPeerAddress(Ep(1000), kT0 + kSecond, 2 * kSecond));
  EXPECT_FALSE(back.validating());
  EXPECT_EQ(back.remote(), Ep(1000));
  EXPECT_EQ(back.deadline(), kInfiniteTime);

  // A second move during validation keeps the first address as the proven
  // one; silence until the deadline returns to it.
  PathManager silent;
  silent.set_remote(Ep(1000));
  ASSERT_TRUE(silent.OnPeerAddress(Ep(2000), kT0, kSecond));
  ASSERT_TRUE(silent.OnPeerAddress(Ep(3000), kT0 + kSecond, kSecond));
  EXPECT_FALSE(silent.OnTimeout(kT0 + 3 * kSecond));
  EXPECT_TRUE(silent.OnTimeout(kT0 + 4 * kSecond));
  EXPECT_EQ(silent.remote(), Ep(1000));
  EXPECT_FALSE(silent.validating());
  EXPECT_EQ(silent.deadline(), kInfiniteTime);
}

TEST(PathManager, UnprovenAddressGetsThreeTimesWhatCameFromIt) {
  PathManager p;
  p.set_remote(Ep(1000));
  EXPECT_EQ(p.AmplificationLimit(1452), 1452u) << "no limit on a proven path";
  ASSERT_TRUE(p.OnPeerAddress(Ep(2000), kT0, kSecond));
  EXPECT_EQ(p.AmplificationLimit(1452), 0u);
  // The datagram that revealed the address counts once it is processed.
  p.OnPacketProcessed(300);
  EXPECT_EQ(p.AmplificationLimit(1452), 900u);
  p.OnDatagramReceived(Ep(1000), 1000);  // from elsewhere: does not count
  p.OnDatagramReceived(Ep(2000), 200);
  EXPECT_EQ(p.AmplificationLimit(1452), 1452u);
  p.OnDatagramSent(1452);
  EXPECT_EQ(p.AmplificationLimit(1452), 0u) << "48 bytes left: too few for a packet";
  // Answers to the peer's challenges fit under whatever is left.
  p.OnChallenge({1, 2, 3, 4, 5, 6, 7, 8});
  auto frames = Written(p, 1200);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<PathChallengeFrame>(frames[0]));
  EXPECT_EQ(std::get<PathResponseFrame>(frames[1]).data, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(PathManager, MtuProbesOnlyRaiseTheDatagramSize) {
  // Outcome of each probe in turn, and the size the path then uses.
  struct Step {
    bool acked;
    size_t probe, size_after;
  };
  const std::vector<Step> steps = {
      {false, 1452, 1200},                                          // the ceiling first
      {true, 1326, 1326},                                           // then halving the bracket
      {false, 1389, 1326}, {true, 1357, 1357}, {true, 1373, 1373},  // 1373..1388 is within 16 bytes: done
  };
  PathManager p;
  size_t current = 1200;
  for (const auto& s : steps) {
    auto probe = p.NextMtuProbe(current, 1452);
    ASSERT_EQ(probe, s.probe);
    p.OnMtuProbeSent(*probe);
    EXPECT_FALSE(p.NextMtuProbe(current, 1452)) << "one probe at a time";
    EXPECT_FALSE(p.OnMtuProbeResult(*probe + 1, true, current)) << "not the probe in flight";
    auto raised = p.OnMtuProbeResult(*probe, s.acked, current);
    if (raised) current = *raised;
    EXPECT_EQ(current, s.size_after) << s.probe;
  }
  EXPECT_FALSE(p.NextMtuProbe(current, 1452));

  PathManager low;
  EXPECT_FALSE(low.NextMtuProbe(1400, 1400)) << "no room above the current size";
  PathManager moving;
  moving.set_remote(Ep(1000));
  ASSERT_TRUE(moving.OnPeerAddress(Ep(2000), kT0, kSecond));
  EXPECT_FALSE(moving.NextMtuProbe(1200, 1452)) << "not while validating a path";
}

}  // namespace
}  // namespace tarvo::quic
