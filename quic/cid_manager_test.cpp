// Connection ids on synthetic frames: what the peer issues and retires,
// what we issue, rotation, and stateless reset tokens.
#include "quic/cid_manager.h"

#include <gtest/gtest.h>

#include "quic/address_token.h"
#include "quic/testing/frames.h"

namespace tarvo::quic {
namespace {

// Eight equal bytes, so Id(0) is a full-length id of zeros and not the zero-length one.
ConnectionId Id(uint8_t b) { return ConnectionId(std::vector<uint8_t>(8, b)); }

ResetToken Token(uint8_t b) {
  ResetToken t;
  t.fill(b);
  return t;
}

struct NewId {
  uint64_t seq, retire_prior_to;
  uint8_t id;
};

// The frame refers to the bytes of cid, which must outlive it. The temporaries passed below last
// until the full expression ends, and so through the manager's call.
NewConnectionIdFrame NewIdFrame(const NewId& n, const ConnectionId& cid) {
  return NewConnectionIdFrame{n.seq, n.retire_prior_to, cid.span(), Token(n.id)};
}

// Frames written for the manager's queued ids. They point into one buffer,
// valid until the next call.
std::vector<Frame> Written(CidManager& m, std::vector<SentFrame>* sent = nullptr) {
  static std::vector<uint8_t> out;
  std::vector<SentFrame> frames;
  auto got = testing::WrittenFrames(out, frames, 1200, [&](PacketWriter& w) { m.WriteFrames(w); });
  if (sent) *sent = frames;
  return got;
}

// Writing empties the queue, so a second call gives only what was queued since. std::get throws if
// a frame of another kind turns up.
std::vector<uint64_t> Retired(CidManager& m) {
  std::vector<uint64_t> seqs;
  for (const auto& f : Written(m)) seqs.push_back(std::get<RetireConnectionIdFrame>(f).sequence);
  return seqs;
}

TEST(CidManager, PeerIdsFollowNewConnectionIdFrames) {
  struct Case {
    const char* name;
    std::vector<NewId> frames;
    uint8_t in_use;                 // id byte the packets carry afterwards
    std::vector<uint64_t> retired;  // RETIRE_CONNECTION_ID frames due
    std::optional<uint64_t> error;  // transport error code of the last frame
  };
  const uint64_t kViolation = uint64_t(TransportCode::kProtocolViolation);
  const uint64_t kLimit = uint64_t(TransportCode::kConnectionIdLimitError);
  // Each frame is {sequence, retire_prior_to, id byte}. {2, 2, 2} raises the mark to 2, which
  // drops 0 and 1 and leaves 2 in use. After {3, 3, 3} has dropped 0, sequence 1 arrives below the
  // mark and is queued at once, giving {0, 1}. The limit of 3 counts the first id too, so sequence
  // 3 makes four and fails.
  const Case cases[] = {
      {"spares only", {{1, 0, 1}, {2, 0, 2}}, 0, {}, {}},
      {"repeated frame", {{1, 0, 1}, {1, 0, 1}}, 0, {}, {}},
      {"retire prior to moves off the first", {{1, 0, 1}, {2, 2, 2}}, 2, {0, 1}, {}},
      {"a frame already retired is retired at once", {{3, 3, 3}, {1, 0, 1}}, 3, {0, 1}, {}},
      {"sequence reused for another id", {{1, 0, 1}, {1, 0, 9}}, 0, {}, kViolation},
      {"more than the limit", {{1, 0, 1}, {2, 0, 2}, {3, 0, 3}}, 0, {}, kLimit},
  };
  for (const auto& c : cases) {
    CidManager m({});
    m.SetFirstPeer(Id(0));
    std::optional<TransportError> err;
    // Only the result of the last frame survives the loop, so a frame meant to fail has to come
    // last.
    for (const auto& n : c.frames) err = m.OnNewConnectionId(NewIdFrame(n, Id(n.id)), 3);
    EXPECT_EQ(m.peer_id(), Id(c.in_use)) << c.name;
    EXPECT_EQ(err ? std::optional<uint64_t>(err->code) : std::nullopt, c.error) << c.name;
    if (!c.error) {
      EXPECT_EQ(Retired(m), c.retired) << c.name;
    }
  }
  CidManager empty({});
  // With a zero-length id in use, the peer may not issue others.
  empty.SetFirstPeer(ConnectionId());
  auto err = empty.OnNewConnectionId(NewIdFrame({1, 0, 1}, Id(1)), 3);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, kViolation);
}

TEST(CidManager, RotationTakesTheNextSpareAndRetiresTheOldOne) {
  CidManager m({});
  m.SetFirstPeer(Id(0));
  EXPECT_FALSE(m.Rotate()) << "no spare yet";
  ASSERT_FALSE(m.OnNewConnectionId(NewIdFrame({1, 0, 1}, Id(1)), 4));
  ASSERT_FALSE(m.OnNewConnectionId(NewIdFrame({2, 0, 2}, Id(2)), 4));
  uint64_t before = m.changes();
  ASSERT_TRUE(m.Rotate());
  EXPECT_GT(m.changes(), before);
  EXPECT_EQ(m.peer_id(), Id(1));
  ASSERT_TRUE(m.Rotate());
  EXPECT_EQ(m.peer_id(), Id(2));
  // Id 2 has the highest sequence, so nothing follows it and it stays in use.
  EXPECT_FALSE(m.Rotate());
  std::vector<SentFrame> sent;
  auto frames = Written(m, &sent);
  ASSERT_EQ(frames.size(), 2u);
  // A lost RETIRE_CONNECTION_ID goes again.
  m.Requeue(sent[1]);
  // The rotations queued 0 and then 1, so sent[1] stands for sequence 1.
  EXPECT_EQ(Retired(m), std::vector<uint64_t>{1});
}

TEST(CidManager, StatelessResetMatchesOnlyTheTokensOfPeerIds) {
  CidManager m({});
  m.SetFirstPeer(Id(0));
  ASSERT_FALSE(m.OnNewConnectionId(NewIdFrame({1, 0, 7}, Id(1)), 4));
  // 0x40 has the high bit clear, as in a short header; the tail of sevens is the token that came
  // with sequence 1.
  std::vector<uint8_t> d(40, 0x40);
  std::fill(d.end() - 16, d.end(), 7);
  EXPECT_TRUE(m.IsStatelessReset(d));
  auto long_header = d;
  long_header[0] = 0xc0;
  EXPECT_FALSE(m.IsStatelessReset(long_header));
  // These 20 bytes still end in the right token but fall short of the 21 required.
  EXPECT_FALSE(m.IsStatelessReset(std::span(d).last(20))) << "too short";
  // No peer id has this token yet; sequence 0 gets it below through SetFirstPeerToken.
  std::fill(d.end() - 16, d.end(), 8);
  EXPECT_FALSE(m.IsStatelessReset(d));
  // The server's token from its transport parameters counts too.
  m.SetFirstPeerToken(Token(8));
  EXPECT_TRUE(m.IsStatelessReset(d));
}

TEST(CidManager, OurIdsAreIssuedRetiredAndReplaced) {
  const std::vector<uint8_t> key(32, 5);
  CidManager m(key);
  m.AddFirstLocal(Id(0xaa), m.TokenFor(Id(0xaa)));
  std::vector<std::pair<ConnectionId, bool>> changes;
  auto on_change = [&](const ConnectionId& id, bool added) { changes.emplace_back(id, added); };
  m.Issue(3, 8, {}, on_change);
  auto ids = m.LocalIds();
  ASSERT_EQ(ids.size(), 3u);
  // The first id is added without a notice, hence three ids but two changes.
  ASSERT_EQ(changes.size(), 2u);
  std::vector<SentFrame> sent;
  auto frames = Written(m, &sent);
  ASSERT_EQ(frames.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& f = std::get<NewConnectionIdFrame>(frames[i]);
    EXPECT_EQ(f.sequence, i + 1);
    ConnectionId cid(f.connection_id);
    EXPECT_TRUE(m.IsLocal(cid));
    // Tokens come from the key, so any listener with it can reset.
    EXPECT_EQ(f.reset_token, StatelessResetToken(key, cid));
  }

  struct Case {
    const char* name;
    uint64_t seq;
    ConnectionId arrived_on;
    bool retired;
    bool error;
  };
  // The order matters: the third case retires sequence 1 and the fourth repeats it. LocalIds goes
  // by sequence, so ids[1] is sequence 1.
  const Case cases[] = {
      {"never issued", 9, Id(0xaa), false, true},
      {"the id the frame came on", 1, ids[1], false, true},
      {"another", 1, Id(0xaa), true, false},
      {"already gone", 1, Id(0xaa), false, false},
  };
  for (const auto& c : cases) {
    // Starts true to show that OnRetire clears it when nothing is retired.
    bool retired = true;
    auto err = m.OnRetire({c.seq}, c.arrived_on, on_change, retired);
    EXPECT_EQ(err.has_value(), c.error) << c.name;
    EXPECT_EQ(retired, c.retired) << c.name;
  }
  EXPECT_FALSE(m.IsLocal(ids[1]));
  EXPECT_EQ(changes.back(), std::make_pair(ids[1], false));
  // A lost NEW_CONNECTION_ID goes again only while the id is ours.
  m.Requeue(sent[0]);
  // sent[0] was for sequence 1, now retired, and is dropped; only sequence 2 is written again.
  m.Requeue(sent[1]);
  frames = Written(m);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::get<NewConnectionIdFrame>(frames[0]).sequence, 2u);
  // Sequences 0 and 2 remain, so one id is issued, and it takes sequence 3, not the freed 1.
  m.Issue(3, 8, {}, on_change);
  EXPECT_EQ(m.LocalIds().size(), 3u);
  EXPECT_EQ(std::get<NewConnectionIdFrame>(Written(m)[0]).sequence, 3u);
}

}  // namespace
}  // namespace tarvo::quic
