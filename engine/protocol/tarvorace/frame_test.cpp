/*
 * Pins the wire format, the order of the checks and the replay rules with fixed keys and exact
 * byte offsets. The encode tests look at sealed bytes directly; the decode tests start from a good
 * packet and alter it, either leaving the old tag in place or sealing again through Resealed, to
 * reach the checks before and after authentication. Most go through a FrameCodec built by Codec,
 * whose key, session and flow match the frames of MakeFrame. The replay tests feed one window a
 * sequence of numbers, so their steps depend on those before them.
 */
#include "engine/protocol/tarvorace/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace corvane::tarvorace {
namespace {

// 32 bytes is the shortest key that is accepted; ConstructionLimits tries 31.
const std::vector<uint8_t> kCodecKey(32, 0x42);
const RaceSessionID kCodecSession = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Eight different bytes, so that a wrong byte order or a shifted offset shows up in the layout
// test.
constexpr uint64_t kCodecFlow = 0x0102030405060708ull;

// The text has to parse, because the result is dereferenced unchecked.
Socksaddr Addr(const char* ip, uint16_t port) { return Socksaddr(*IPAddr::Parse(ip), port); }

Frame MakeFrame(FrameKind kind, uint32_t seq, Socksaddr dest, size_t payload) {
  Frame f;
  f.Kind = kind;
  f.SessionID = kCodecSession;
  f.FlowID = kCodecFlow;
  f.Sequence = seq;
  f.Destination = std::move(dest);
  f.Payload.resize(payload);
  // The multiplication wraps at 256: index 37 gives 259, stored as 3. As 7 is odd, 256 bytes in a
  // row are all different, so a shifted payload cannot pass for the right one.
  for (size_t i = 0; i < payload; ++i) f.Payload[i] = static_cast<uint8_t>(i * 7);
  return f;
}

// The default limit of 1129 lies below the largest possible 1309, which lets tests go over a
// codec's limit without leaving the range of legal frames.
FrameCodec Codec(int limit = 1129) {
  auto c = NewFrameCodecWithMaxPayload(kCodecKey, kCodecSession, kCodecFlow, limit);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return std::move(c).value();
}

TEST(RaceFrameLabel, IsTheBuildsTwentyNineCharactersAndAZeroByte) {
  auto label = KeyDerivationLabel();
  EXPECT_EQ(label[29], 0);
  // The label's value depends on the build, so only its shape can be tested: 29 characters from
  // space to tilde.
  EXPECT_TRUE(std::all_of(label.begin(), label.begin() + 29, [](uint8_t c) { return c >= 0x20 && c <= 0x7e; }));
}

TEST(RaceFrameEncode, WireLayout) {
  auto codec = Codec();
  auto bytes = codec.EncodeFrame(MakeFrame(RequestFrame, 0x0a0b0c0d, Addr("10.0.0.1", 9339), 16));
  ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
  const auto& b = *bytes;
  // 55 header bytes, 16 of payload and 16 of tag.
  ASSERT_EQ(b.size(), 87u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "TRVP");
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(b[5], RequestFrame);
  EXPECT_TRUE(std::equal(kCodecSession.begin(), kCodecSession.end(), b.begin() + 6));
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 22, b.begin() + 30), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 30, b.begin() + 34), (std::vector<uint8_t>{10, 11, 12, 13}));
  EXPECT_EQ(b[34], 4);
  EXPECT_TRUE(std::all_of(b.begin() + 35, b.begin() + 47, [](uint8_t x) { return x == 0; }));
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 47, b.begin() + 51), (std::vector<uint8_t>{0x0a, 0, 0, 1}));
  // 9339 is 0x247b, so byte 51 holds 0x24 and byte 52 holds 0x7b.
  EXPECT_EQ(b[51] << 8 | b[52], 9339);
  EXPECT_EQ(b[53] << 8 | b[54], 16);
  // The payload does not travel in the clear.
  auto plain = MakeFrame(RequestFrame, 1, Addr("10.0.0.1", 9339), 16).Payload;
  EXPECT_FALSE(std::equal(plain.begin(), plain.end(), b.begin() + 55));

  auto mapped = codec.EncodeFrame(MakeFrame(RequestFrame, 0x0a0b0c0d, Addr("::ffff:10.0.0.1", 9339), 16));
  ASSERT_TRUE(mapped.ok());
  // Key, nonce and payload are the same as before and sealing has no random part, so the whole
  // packet can be compared. The tag covers the header, so it matches only if the header does too.
  EXPECT_EQ(*mapped, b) << "an IPv4-mapped destination is written as family 4";

  auto v6 = codec.EncodeFrame(MakeFrame(ResponseFrame, 1, Addr("2001:db8::5", 22222), 0));
  ASSERT_TRUE(v6.ok());
  // An empty payload still gives a full frame: header and tag, with nothing between them.
  EXPECT_EQ(v6->size(), 71u);
  EXPECT_EQ((*v6)[34], 6);
  EXPECT_EQ((*v6)[35], 0x20);
  // The address fills bytes 35 to 50, so this is its last byte.
  EXPECT_EQ((*v6)[50], 0x05);
}

TEST(RaceFrameEncode, ValidationOrder) {
  struct Case {
    const char* why;
    std::function<void(Frame&)> change;
    int limit;
    const Error* want;  // nullptr: encodes
  };
  // The single faults show which error each one gives; the cases named "before" combine two
  // faults, and the error says which check ran first. The order is kind, then target, then length.
  // The limit is tested on both sides: 1129 passes, 1130 does not.
  const Case cases[] = {
      {"payload at the limit", [](Frame& f) { f.Payload.resize(1129); }, 1129, nullptr},
      {"one byte over the limit", [](Frame& f) { f.Payload.resize(1130); }, 1129, &ErrFrame()},
      {"largest payload of a raised limit", [](Frame& f) { f.Payload.resize(1309); }, 1309, nullptr},
      {"flow 0", [](Frame& f) { f.FlowID = 0; }, 1129, &ErrFrameTarget()},
      {"sequence 0", [](Frame& f) { f.Sequence = 0; }, 1129, &ErrFrameTarget()},
      {"port 0", [](Frame& f) { f.Destination.port = 0; }, 1129, &ErrFrameTarget()},
      {"no address", [](Frame& f) { f.Destination = Socksaddr::FromFqdn("game.example", 9339); }, 1129,
       &ErrFrameTarget()},
      {"address with a zone", [](Frame& f) { f.Destination.addr = *IPAddr::Parse("fe80::1%1"); }, 1129,
       &ErrFrameTarget()},
      {"kind 3", [](Frame& f) { f.Kind = 3; }, 1129, &ErrFrameKind()},
      {"kind before target", [](Frame& f) { f.Kind = 0, f.FlowID = 0; }, 1129, &ErrFrameKind()},
      {"target before length", [](Frame& f) { f.Sequence = 0, f.Payload.resize(1200); }, 1129, &ErrFrameTarget()},
  };
  for (const auto& c : cases) {
    auto codec = Codec(c.limit);
    Frame f = MakeFrame(RequestFrame, 1, Addr("10.0.0.1", 9339), 16);
    c.change(f);
    auto got = codec.EncodeFrame(f);
    // Sealed in place, with the payload apart and a buffer that held
    // something: the same checks in the same order, the same bytes.
    Frame header = f;
    // With its own payload gone, the header frame can only give the right result if
    // EncodeFrameInto measures and seals the separate argument. Otherwise the 1130-byte case would
    // pass as an empty one.
    header.Payload.clear();
    std::vector<uint8_t> in_place(3, 0xee);
    Error in_place_err = codec.EncodeFrameInto(header, f.Payload, in_place);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << c.why << ": " << got.error().Text();
      if (got.ok()) {
        EXPECT_EQ(got->size(), f.Payload.size() + 71) << c.why;
        EXPECT_FALSE(in_place_err) << c.why << ": " << in_place_err.Text();
        // Both calls use the same sequence, kind and key, so equal input must give equal bytes,
        // tag included.
        EXPECT_EQ(in_place, *got) << c.why;
      }
    } else {
      EXPECT_TRUE(!got.ok() && got.error() == *c.want) << c.why << ": " << got.error().Text();
      EXPECT_EQ(in_place_err, *c.want) << c.why << ": " << in_place_err.Text();
    }
  }
}

TEST(RaceFrameCodec, ConstructionLimits) {
  const std::vector<uint8_t> short_key(31, 1);
  const std::vector<uint8_t> long_key(48, 1);
  struct Case {
    const char* why;
    const std::vector<uint8_t>* key;
    int limit;
    const Error* want;
  };
  // 1309 is the 1380-byte packet bound less 71 bytes of header and tag, so 1310 is the first limit
  // refused. The 48-byte key shows that 32 is a minimum, not a required length.
  const Case cases[] = {
      {"31-byte key", &short_key, 1129, &ErrFrameKey()}, {"limit 0", &kCodecKey, 0, &ErrFrame()},
      {"limit 1310", &kCodecKey, 1310, &ErrFrame()},         {"limit 1", &kCodecKey, 1, nullptr},
      {"limit 1309", &kCodecKey, 1309, nullptr},             {"48-byte key", &long_key, 1129, nullptr},
  };
  for (const auto& c : cases) {
    auto got = NewFrameCodecWithMaxPayload(*c.key, kCodecSession, kCodecFlow, c.limit);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << c.why;
    } else {
      EXPECT_TRUE(!got.ok() && got.error() == *c.want) << c.why;
    }
  }
}

TEST(RaceFrameCodec, KeyIsPerFlowAndWholeRaceKeyCounts) {
  auto base = DeriveFrameKey(kCodecKey, kCodecSession, kCodecFlow);
  EXPECT_NE(base, DeriveFrameKey(kCodecKey, kCodecSession, kCodecFlow + 1));
  RaceSessionID other = kCodecSession;
  // One flipped bit in the last session byte is enough to show that the session reaches the key to
  // its end.
  other[15] ^= 1;
  EXPECT_NE(base, DeriveFrameKey(kCodecKey, other, kCodecFlow));
  std::vector<uint8_t> longer = kCodecKey;
  // The added byte must not be zero: HMAC pads a key shorter than its 64-byte block with zeros, so
  // a 33rd byte of 0 would give the same result as the 32-byte key.
  longer.push_back(0x42);
  EXPECT_NE(base, DeriveFrameKey(longer, kCodecSession, kCodecFlow)) << "bytes past 32 are part of the key";

  // A frame of another flow does not open.
  auto mine = Codec();
  auto theirs = NewFrameCodecWithMaxPayload(kCodecKey, kCodecSession, kCodecFlow + 1, 1129);
  ASSERT_TRUE(theirs.ok());
  Frame f = MakeFrame(ResponseFrame, 3, Addr("10.0.0.1", 9339), 40);
  // The header is well formed for the other flow and passes the plain checks, so the refusal comes
  // from the tag, which was made with another key.
  f.FlowID = kCodecFlow + 1;
  auto bytes = theirs->EncodeFrame(f);
  ASSERT_TRUE(bytes.ok());
  auto got = mine.DecodeFrame(*bytes);
  EXPECT_TRUE(!got.ok() && got.error() == ErrFrame());
}

TEST(RaceFrameCodec, RoundTripKeepsEveryField) {
  auto codec = Codec(1309);
  for (const char* ip : {"10.0.0.1", "2001:db8::7", "::ffff:192.0.2.9"}) {
    // Empty, smallest and largest payload; the last makes a packet of exactly 1380 bytes.
    for (size_t n : {size_t{0}, size_t{1}, size_t{1309}}) {
      // A sequence near the top of the range would expose a signed or shortened conversion.
      Frame f = MakeFrame(ResponseFrame, 0xfffffffe, Addr(ip, 27015), n);
      auto bytes = codec.EncodeFrame(f);
      ASSERT_TRUE(bytes.ok());
      auto back = codec.DecodeFrame(*bytes);
      ASSERT_TRUE(back.ok()) << ip << " " << n << ": " << back.error().Text();
      EXPECT_EQ(back->Kind, ResponseFrame);
      EXPECT_EQ(back->SessionID, kCodecSession);
      EXPECT_EQ(back->FlowID, kCodecFlow);
      EXPECT_EQ(back->Sequence, 0xfffffffeu);
      // The encoder writes an IPv4-mapped address as family 4, so it comes back as plain IPv4;
      // Unmap brings the expected value to the same form.
      EXPECT_EQ(back->Destination, Socksaddr(f.Destination.addr.Unmap(), 27015)) << ip;
      EXPECT_EQ(back->Payload, f.Payload);
      // Opened in place: the payload lands in the caller's vector, whatever
      // it held, and the frame's own stays empty.
      std::vector<uint8_t> opened(5, 0xee);
      auto header = codec.DecodeFrameInto(*bytes, opened);
      ASSERT_TRUE(header.ok()) << header.error().Text();
      EXPECT_EQ(opened, f.Payload);
      EXPECT_TRUE(header->Payload.empty());
      EXPECT_EQ(header->Sequence, 0xfffffffeu);
      EXPECT_EQ(header->Destination, back->Destination);
    }
  }
  // The nonce carries the kind: a request opened as an answer fails.
  Frame f = MakeFrame(RequestFrame, 9, Addr("10.0.0.1", 9339), 8);
  auto bytes = codec.EncodeFrame(f);
  ASSERT_TRUE(bytes.ok());
  (*bytes)[5] = ResponseFrame;
  // Kind 2 is valid in itself, so the packet gets past the kind check and fails on the tag. The
  // kind counts there twice, in the nonce and in the additional data.
  EXPECT_FALSE(codec.DecodeFrame(*bytes).ok());
}

// A frame whose header is changed after sealing, sealed again so that it
// authenticates: what a relay with the right key could send.
std::vector<uint8_t> Resealed(const std::function<void(std::vector<uint8_t>&)>& change) {
  Frame f = MakeFrame(ResponseFrame, 5, Addr("10.0.0.1", 9339), 20);
  // 91 bytes: header at 0, payload at 55, tag at 75.
  std::vector<uint8_t> b(55 + 20 + 16);
  auto codec = Codec();
  auto sealed = codec.EncodeFrame(f);
  std::copy(sealed->begin(), sealed->begin() + 55, b.begin());
  // Only changes to the first 55 bytes last, since the payload and the tag are written afterwards.
  // The payload goes in as plaintext and Seal encrypts it in place.
  change(b);
  std::copy(f.Payload.begin(), f.Payload.end(), b.begin() + 55);
  auto aead = MakeFrameAEAD(kCodecKey, kCodecSession, kCodecFlow);
  std::span<uint8_t, 16> tag(b.data() + 75, 16);
  // The nonce is read back from the changed header, just as the decoder will build it, so a
  // changed sequence or kind would still authenticate.
  EXPECT_TRUE(aead->Seal(FrameNonce(b[30] << 24 | b[31] << 16 | b[32] << 8 | b[33], b[5]), {b.data(), 55},
                         {b.data() + 55, 20}, tag));
  return b;
}

TEST(RaceFrameDecode, ChecksInOrder) {
  auto codec = Codec();
  Frame f = MakeFrame(ResponseFrame, 5, Addr("10.0.0.1", 9339), 20);
  const std::vector<uint8_t> good = *codec.EncodeFrame(f);
  // Works on a copy and keeps the old tag, so these packets reach only the checks up to and
  // including authentication.
  auto changed = [&](const std::function<void(std::vector<uint8_t>&)>& change) {
    auto b = good;
    change(b);
    return b;
  };
  struct Case {
    const char* why;
    std::vector<uint8_t> packet;
    const Error* want;
  };
  // 70 and 1381 bytes lie one outside the accepted sizes. 0x046a is 1130, one over this codec's
  // limit. The port case changes only the header, which shows that clear bytes are covered by the
  // tag. The resealed cases get past the tag and reach the family, address and port checks; family
  // 6 is valid there because zeros followed by four bytes still form an IPv6 address.
  const Case cases[] = {
      {"valid", good, nullptr},
      {"70 bytes", std::vector<uint8_t>(70), &ErrFrame()},
      {"1381 bytes", changed([](auto& b) { b.resize(1381); }), &ErrFrame()},
      {"magic", changed([](auto& b) { b[0] = 'X'; }), &ErrFrame()},
      {"version 2", changed([](auto& b) { b[4] = 2; }), &ErrFrame()},
      {"version before kind", changed([](auto& b) { b[4] = 2, b[5] = 3; }), &ErrFrame()},
      {"kind 3", changed([](auto& b) { b[5] = 3; }), &ErrFrameKind()},
      {"kind before length", changed([](auto& b) { b[5] = 0, b[54] = 99; }), &ErrFrameKind()},
      {"length over the limit", changed([](auto& b) { b[53] = 0x04, b[54] = 0x6a; }), &ErrFrame()},
      {"length and size differ", changed([](auto& b) { b.push_back(0); }), &ErrFrame()},
      {"flow 0", changed([](auto& b) { std::fill(b.begin() + 22, b.begin() + 30, 0); }), &ErrFrame()},
      {"sequence 0", changed([](auto& b) { std::fill(b.begin() + 30, b.begin() + 34, 0); }), &ErrFrame()},
      {"flipped ciphertext bit", changed([](auto& b) { b[60] ^= 0x10; }), &ErrFrame()},
      {"flipped tag bit", changed([](auto& b) { b.back() ^= 1; }), &ErrFrame()},
      {"header change without reseal", changed([](auto& b) { b[52] ^= 1; }), &ErrFrame()},
      {"family 4 with a byte at 40, authenticated", Resealed([](auto& b) { b[40] = 1; }), &ErrFrame()},
      {"family 5, authenticated", Resealed([](auto& b) { b[34] = 5; }), &ErrFrame()},
      {"port 0, authenticated", Resealed([](auto& b) { b[51] = 0, b[52] = 0; }), &ErrFrameTarget()},
      {"family 6, authenticated", Resealed([](auto& b) { b[34] = 6; }), nullptr},
  };
  for (const auto& c : cases) {
    // Kept for the comparison at the end of the loop, which holds for refused packets as well as
    // accepted ones.
    const auto before = c.packet;
    auto got = codec.DecodeFrame(c.packet);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << c.why << ": " << got.error().Text();
    } else {
      EXPECT_TRUE(!got.ok() && got.error() == *c.want) << c.why << ": " << (got.ok() ? "decoded" : got.error().Text());
    }
    EXPECT_EQ(c.packet, before) << c.why << ": the received bytes are not written";
  }
  // Family 6 keeps an IPv4-mapped address as written.
  auto mapped = codec.DecodeFrame(Resealed([](auto& b) {
    b[34] = 6;
    // Bytes 45 and 46 are the address's bytes 10 and 11; set to ff after ten zeros, they make the
    // IPv4-mapped form.
    b[45] = b[46] = 0xff;
  }));
  ASSERT_TRUE(mapped.ok());
  EXPECT_TRUE(mapped->Destination.addr.Is6());
  EXPECT_EQ(mapped->Destination.addr.Unmap(), *IPAddr::Parse("10.0.0.1"));
}

TEST(RaceReplayWindow, SequencesAndTheirStates) {
  struct Step {
    uint32_t sequence;
    ReplayState want;
  };
  // One window runs through the whole list. After 5000, the number 904 is 4096 behind and stale,
  // while 905 is 4095 behind and new. After 9000 the same edge lies between 4904 and 4905, and
  // 5001 is still remembered at a distance of 3999.
  const std::vector<Step> steps = {
      {1, ReplayNew},       {2, ReplayNew},         {2, ReplayDuplicate}, {1, ReplayDuplicate},
      {5000, ReplayNew},    {904, ReplayStale},     {905, ReplayNew},     {905, ReplayDuplicate},
      {2, ReplayStale},     {0, ReplayInvalid},     {5001, ReplayNew},    {5000, ReplayDuplicate},
      // Moving by less than the width clears only the slots passed over.
      {9000, ReplayNew},    {5001, ReplayDuplicate}, {4904, ReplayStale},  {4905, ReplayNew},
      {4905, ReplayDuplicate},
      // The top of the sequence space.
      {0xffffffff, ReplayNew}, {0xffffffff, ReplayDuplicate}, {0xffffffff - 4095, ReplayNew},
      {0xffffffff - 4096, ReplayStale},
  };
  ReplayWindow w(kRaceReplayWindow);
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(w.Observe(steps[i].sequence), steps[i].want) << "step " << i << " sequence " << steps[i].sequence;
  }
}

TEST(RaceReplayWindow, SlotReusedAfterAdvanceIsNew) {
  ReplayWindow w(kRaceReplayWindow);
  EXPECT_EQ(w.Observe(10), ReplayNew);
  // The jump equals the width, so everything is cleared and the mark left by 10 cannot make 4106
  // look like a duplicate.
  EXPECT_EQ(w.Observe(4106), ReplayNew);  // same slot as 10, distance 4096
  EXPECT_EQ(w.Observe(10), ReplayStale);
  EXPECT_EQ(w.Observe(4000), ReplayNew);
  // Moves on by one, which clears slot 11 alone; 4000 therefore stays marked, and 11 drops out at
  // a distance of 4096.
  EXPECT_EQ(w.Observe(4107), ReplayNew);
  EXPECT_EQ(w.Observe(4000), ReplayDuplicate);
  EXPECT_EQ(w.Observe(11), ReplayStale);
}

}  // namespace
}  // namespace corvane::tarvorace
