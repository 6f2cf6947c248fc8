/*
 * Checks that packing, decoding, splitting and reassembly agree on one datagram layout and on the
 * same limits. The codec tests pack a message and decode it again, then feed in datagrams that are
 * cut short. The fragment tests work out piece sizes from a 30-byte header. The defragger tests
 * drive Feed with tables of steps or a hand-moved clock and judge the hidden state by whether a
 * later fragment completes a packet. Messages come from one helper, so they share session ID 7
 * unless a test overwrites it.
 */
#include "engine/vellquic/hysteria2/udp_message.h"

#include <gtest/gtest.h>

#include <numeric>

#include "engine/adapter/conn.h"
#include "engine/vellquic/hysteria2/protocol/protocol.h"
#include "engine/vellquic/hysteria2/udp_test_util.h"
#include "quic/connection.h"

namespace corvane::vellquic::hysteria2 {
namespace {

using namespace std::chrono_literals;

using testing::kDest21;
using testing::Pattern;

UDPMessage Message(uint16_t packet, uint8_t id, uint8_t total, std::string dest, std::vector<uint8_t> payload) {
  return testing::MakeMessage(7, packet, id, total, std::move(dest), std::move(payload));
}

// Copies a view into a vector, because std::span has no equality operator for EXPECT_EQ to use.
std::vector<uint8_t> Bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(UDPMessageCodec, LayoutAndRoundTrip) {
  // The sizes below rest on this length: 8 fixed bytes, 1 length byte and 21 of text make the
  // 30-byte header.
  ASSERT_EQ(kDest21.size(), 21u);
  auto m = Message(0x1234, 2, 5, kDest21, Pattern(1000));
  m.session_id = 0xA1B2C3D4;
  EXPECT_EQ(m.HeaderSize(), 30u);
  auto packed = m.Pack();
  ASSERT_EQ(packed.size(), 1030u);
  // Numbers go out high byte first, then come fragment ID 2, count 5 and the text length 21, which
  // fits a one-byte varint.
  const std::vector<uint8_t> head = {0xA1, 0xB2, 0xC3, 0xD4, 0x12, 0x34, 2, 5, 21};
  EXPECT_EQ(std::vector<uint8_t>(packed.begin(), packed.begin() + 9), head);

  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the decode
  // succeeded.
  UDPMessage back;
  ASSERT_FALSE(DecodeUDPMessage(back, packed));
  EXPECT_EQ(back.session_id, 0xA1B2C3D4u);
  EXPECT_EQ(back.packet_id, 0x1234);
  EXPECT_EQ(back.fragment_id, 2);
  EXPECT_EQ(back.fragment_total, 5);
  EXPECT_EQ(back.destination, kDest21);
  EXPECT_EQ(Bytes(back.data), Pattern(1000));
  // The message owns its datagram: a copy views its own bytes, a move keeps
  // the view, and neither outlives what it views.
  {
    UDPMessage copy = back;
    UDPMessage moved = std::move(back);
    back = UDPMessage();
    EXPECT_EQ(Bytes(moved.data), Pattern(1000));
    EXPECT_EQ(Bytes(copy.data), Pattern(1000));
    // The copy's payload must start 30 bytes into its own datagram, past the header, and not
    // inside the source's.
    EXPECT_EQ(copy.data.data(), copy.datagram.data() + 30);
    moved = UDPMessage();
    EXPECT_EQ(Bytes(copy.data), Pattern(1000));
    // Assigns from a copy that is destroyed at the end of this block, so the check after it fails
    // if back still viewed the copy's bytes.
    back = copy;
  }
  EXPECT_EQ(Bytes(back.data), Pattern(1000));

  // A domain as long as names get, and no payload at all.
  auto long_name = Message(1, 0, 1, std::string(253, 'd') + ":443", {});
  // 253 characters plus ":443" make 257, too long for a one-byte varint, so this also covers the
  // two-byte length prefix.
  UDPMessage back2;
  ASSERT_FALSE(DecodeUDPMessage(back2, long_name.Pack()));
  EXPECT_EQ(back2.destination, long_name.destination);
  EXPECT_TRUE(back2.data.empty());
}

TEST(UDPMessageCodec, BadDatagrams) {
  // Eight fixed bytes, then a length one above the limit with that many bytes really following, so
  // the failure can only come from the limit and not from running out of data.
  std::vector<uint8_t> long_dest = {0, 0, 0, 1, 0, 1, 0, 1};
  protocol::WriteUVariant(long_dest, 2049);
  long_dest.resize(long_dest.size() + 2049, 'a');
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Error want;
  };
  // Each EOF case stops at a different point: before the fixed header is complete, where the
  // length should begin, and inside a destination that announces 9 bytes but brings 2.
  const std::vector<Case> cases = {
      {"empty", {}, adapter::ErrEOF()},
      {"seven bytes", {0, 0, 0, 1, 0, 1, 0}, adapter::ErrEOF()},
      {"no destination length", {0, 0, 0, 1, 0, 1, 0, 1}, adapter::ErrEOF()},
      {"destination cut", {0, 0, 0, 1, 0, 1, 0, 1, 9, 'a', 'b'}, adapter::ErrEOF()},
      {"destination above 2048", long_dest, protocol::ErrInvalidAddressLength()},
  };
  for (const auto& c : cases) {
    UDPMessage m;
    auto err = DecodeUDPMessage(m, c.bytes);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Is(c.want)) << c.name << ": " << err.Text();
  }
}

TEST(UDPMessageFrag, SplitsIntoViews) {
  // m has to outlive the pieces, since they view its payload.
  auto m = Message(9, 0, 1, kDest21, Pattern(4096));
  auto frags = FragUDPMessage(m, 1197);
  ASSERT_TRUE(frags.ok());
  ASSERT_EQ(frags->size(), 4u);
  // 1197 less the 30-byte header leaves 1167 per piece; three of those carry 3501 bytes and the
  // last takes the remaining 595.
  const size_t sizes[] = {1167, 1167, 1167, 595};
  for (size_t i = 0; i < 4; ++i) {
    const auto& f = (*frags)[i];
    EXPECT_EQ(f.data.size(), sizes[i]);
    EXPECT_EQ(f.fragment_id, i);
    EXPECT_EQ(f.fragment_total, 4);
    EXPECT_EQ(f.packet_id, 9);
    EXPECT_EQ(f.destination, kDest21);
    EXPECT_EQ(f.data.data(), m.data.data() + i * 1167) << "a piece must view the payload, not copy it";
    EXPECT_LE(f.Pack().size(), 1197u);
  }
  // 1167 bytes and the header fill 1197 exactly, the largest payload that stays unsplit.
  auto whole = FragUDPMessage(Message(9, 0, 1, kDest21, Pattern(1167)), 1197);
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ((*whole)[0].fragment_total, 1);
}

TEST(UDPMessageFrag, RefusesWhereNoSplitFits) {
  struct Case {
    const char* name;
    size_t payload;
    size_t max_packet;
  };
  // A limit of 30 leaves no payload room. A limit of 46 leaves 16 bytes a piece, so 4096 bytes
  // would need 256 pieces, one more than the count byte can number. The last case shows that even
  // an empty payload is refused when the header does not fit.
  const std::vector<Case> cases = {
      {"header fills the packet", 100, 30},
      {"header beyond the packet", 100, 10},
      {"more than 255 pieces", 4096, 30 + 16},
      {"nothing fits", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = FragUDPMessage(Message(1, 0, 1, kDest21, Pattern(c.payload)), c.max_packet);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().As<tarvo::quic::DatagramTooLargeError>()) << c.name << ": " << r.error().Text();
  }
  // 255 pieces is still one packet.
  auto r = FragUDPMessage(Message(1, 0, 1, kDest21, Pattern(255 * 16)), 30 + 16);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 255u);
}

// One fragment to feed, and whether Feed must hand back a whole packet at exactly that step.
struct FeedStep {
  uint16_t packet;
  uint8_t id;
  uint8_t total;
  std::string dest;
  size_t len;
  bool completes;
};

TEST(UDPDefragger, FeedRules) {
  struct Case {
    const char* name;
    std::vector<FeedStep> steps;
    std::vector<size_t> want_parts;  // of the completed packet, in fragment order
  };
  // Drops are invisible from outside, so several cases end with a probe: a fragment that would
  // complete the packet had the earlier one been kept. With 4000 and then 97 bytes the total is
  // 4097 and the packet goes; sending fragment 0 again must then complete nothing. In the
  // new-count case the first 10 bytes must not show up, so the result is three single bytes.
  const std::vector<Case> cases = {
      {"unsplit", {{1, 0, 1, kDest21, 10, true}}, {10}},
      {"one of one with a non-zero ID", {{1, 1, 1, kDest21, 10, false}}, {}},
      {"count 0", {{1, 0, 0, kDest21, 10, false}}, {}},
      {"ID not below the count", {{1, 2, 2, kDest21, 10, false}, {1, 0, 2, kDest21, 10, false}}, {}},
      {"in order", {{1, 0, 2, kDest21, 10, false}, {1, 1, 2, kDest21, 5, true}}, {10, 5}},
      {"reversed", {{1, 1, 2, kDest21, 5, false}, {1, 0, 2, kDest21, 10, true}}, {10, 5}},
      {"duplicate then the missing one",
       {{1, 0, 3, kDest21, 4, false},
        {1, 0, 3, kDest21, 4, false},
        {1, 2, 3, kDest21, 6, false},
        {1, 1, 3, kDest21, 5, true}},
       {4, 5, 6}},
      {"another destination discards the packet",
       {{1, 0, 2, kDest21, 10, false}, {1, 1, 2, "10.0.0.1:53", 5, false}, {1, 1, 2, kDest21, 5, false}},
       {}},
      {"a new count starts over",
       {{1, 0, 2, kDest21, 10, false}, {1, 0, 3, kDest21, 1, false}, {1, 1, 3, kDest21, 1, false},
        {1, 2, 3, kDest21, 1, true}},
       {1, 1, 1}},
      {"over 4096 bytes in all",
       {{1, 0, 2, kDest21, 4000, false}, {1, 1, 2, kDest21, 97, false}, {1, 0, 2, kDest21, 4000, false}},
       {}},
      {"exactly 4096 bytes", {{1, 0, 2, kDest21, 4000, false}, {1, 1, 2, kDest21, 96, true}}, {4000, 96}},
      {"a fragment above 4096 bytes drops its packet",
       {{1, 0, 2, kDest21, 10, false}, {1, 1, 2, kDest21, 4097, false}, {1, 1, 2, kDest21, 5, false}},
       {}},
      {"only empty fragments", {{1, 0, 2, kDest21, 0, false}, {1, 1, 2, kDest21, 0, false}}, {}},
      {"packets kept apart",
       {{1, 0, 2, kDest21, 3, false}, {2, 0, 2, kDest21, 8, false}, {1, 1, 2, kDest21, 4, true}},
       {3, 4}},
  };
  for (const auto& c : cases) {
    UDPDefragger d;
    std::optional<UDPMessage> done;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      // The fragment ID goes into the pattern, which lets the expected payload be rebuilt below in
      // ID order, whatever order the steps used.
      auto out = d.Feed(Message(s.packet, s.id, s.total, s.dest, Pattern(s.len, s.id)));
      EXPECT_EQ(out.has_value(), s.completes) << c.name << ", step " << i;
      if (out) done = std::move(out);
    }
    if (c.want_parts.empty()) {
      EXPECT_FALSE(done) << c.name;
      continue;
    }
    ASSERT_TRUE(done) << c.name;
    std::vector<uint8_t> want;
    for (size_t id = 0; id < c.want_parts.size(); ++id) {
      auto part = Pattern(c.want_parts[id], uint8_t(c.want_parts.size() == 1 ? 0 : id));
      want.insert(want.end(), part.begin(), part.end());
    }
    EXPECT_EQ(Bytes(done->data), want) << c.name;
    EXPECT_EQ(done->destination, kDest21) << c.name;
    EXPECT_EQ(done->fragment_id, 0) << c.name;
    // A message that was never split passes through with its count of 1, while a reassembled one
    // comes out with 0.
    EXPECT_EQ(done->fragment_total, c.want_parts.size() == 1 ? 1 : 0) << c.name;
    EXPECT_EQ(done->session_id, 7u) << c.name;
  }
}

TEST(UDPDefragger, KeepsTheSixtyFourMostRecentlyTouched) {
  UDPDefragger d;
  for (uint16_t p = 0; p < 64; ++p) EXPECT_FALSE(d.Feed(Message(p, 0, 2, kDest21, Pattern(4))));
  EXPECT_EQ(d.Pending(), 64u);
  // Touching packet 0 (a duplicate is still a lookup) makes packet 1 the
  // least recent, so the 65th packet pushes packet 1 out.
  EXPECT_FALSE(d.Feed(Message(0, 0, 2, kDest21, Pattern(4))));
  EXPECT_FALSE(d.Feed(Message(64, 0, 2, kDest21, Pattern(4))));
  EXPECT_EQ(d.Pending(), 64u);
  EXPECT_TRUE(d.Feed(Message(0, 1, 2, kDest21, Pattern(4))));
  // This stray half becomes a new partial packet. Packet 2 is now the least recently touched, so
  // the next line also shows that storing it pushed nothing else out.
  EXPECT_FALSE(d.Feed(Message(1, 1, 2, kDest21, Pattern(4)))) << "packet 1 should have been evicted";
  EXPECT_TRUE(d.Feed(Message(2, 1, 2, kDest21, Pattern(4))));
  EXPECT_TRUE(d.Feed(Message(64, 1, 2, kDest21, Pattern(4))));
}

TEST(UDPDefragger, EntriesExpireTenSecondsAfterTheirLastUse) {
  auto now = UDPDefragger::Clock::time_point() + 1000s;
  // The clock reads now by reference, so the test moves time by changing the variable.
  UDPDefragger d([&] { return now; });
  EXPECT_FALSE(d.Feed(Message(1, 0, 3, kDest21, Pattern(4))));
  EXPECT_FALSE(d.Feed(Message(2, 0, 2, kDest21, Pattern(4))));
  now += 9s;
  EXPECT_FALSE(d.Feed(Message(1, 1, 3, kDest21, Pattern(4))));  // renews packet 1 only
  now += 1s;
  // Packet 2 was last touched 10 s ago: gone, its second half alone is kept
  // as a new partial packet.
  EXPECT_FALSE(d.Feed(Message(2, 1, 2, kDest21, Pattern(4))));
  EXPECT_EQ(d.Pending(), 2u);
  // The clock stands at 1018 s. Packet 1 was renewed at 1009 s and lasts until 1019 s, so its last
  // piece still completes it.
  now += 8s;
  EXPECT_TRUE(d.Feed(Message(1, 2, 3, kDest21, Pattern(4))));
  // At 1028 s the half of packet 2 stored at 1010 s is 8 s overdue; the count of 1 below is packet
  // 3 alone.
  now += 10s;
  // Nothing lives past its lifetime, even untouched.
  EXPECT_FALSE(d.Feed(Message(3, 0, 2, kDest21, Pattern(4))));
  EXPECT_EQ(d.Pending(), 1u);
}

}  // namespace
}  // namespace corvane::vellquic::hysteria2
