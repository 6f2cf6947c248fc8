/*
 * Checks the QUIC wire code against known byte strings and by round trips, from varints and frames
 * up to packet headers and transport parameters. Hex turns literals into bytes; Encode and
 * DecodeOne wrap the frame codec, and DecodeOne also insists that a frame uses up its input. Round
 * trips of frames and parameters encode, decode and encode again, then compare bytes, so whole
 * structs need no equality operator. The frame and parameter decoders return an error on failure,
 * so a false result means success; ParseHeader is the other way round.
 */
#include <gtest/gtest.h>

#include <random>

#include "quic/frame.h"
#include "quic/packet.h"
#include "quic/varint.h"

namespace tarvo::quic {
namespace {

std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(uint8_t(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The shortest form changes at 2^6, 2^14 and 2^30, so the table holds the last value of one length
// and the first of the next: 63 is 3f, 64 is 40 40.
TEST(Varint, EncodingsFromTheWireFormat) {
  struct Case {
    uint64_t value;
    const char* hex;
  };
  // The four examples of the transport's own text, plus each length boundary.
  const Case cases[] = {
      {151288809941952652, "c2197c5eff14e88c"},
      {494878333, "9d7f3e7d"},
      {15293, "7bbd"},
      {37, "25"},
      {63, "3f"},
      {64, "4040"},
      {16383, "7fff"},
      {16384, "80004000"},
      {(uint64_t{1} << 30) - 1, "bfffffff"},
      {uint64_t{1} << 30, "c000000040000000"},
      {kMaxVarint, "ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    Writer(out).Varint(c.value);
    EXPECT_EQ(out, Hex(c.hex)) << c.value;
    EXPECT_EQ(out.size(), VarintSize(c.value));
    Reader r(out);
    EXPECT_EQ(r.Varint(), c.value);
    EXPECT_TRUE(r.empty());
  }
  // A non-minimal encoding still decodes (37 in two bytes).
  auto two = Hex("4025");
  Reader r(two);
  EXPECT_EQ(r.Varint(), 37u);
  EXPECT_EQ(VarintSize(kMaxVarint + 1), 0u);
}

// c2 announces eight bytes and seven are there. Bytes(7) succeeding after two failed reads shows
// that neither moved the cursor, and the last U8 then finds the end.
TEST(Varint, TruncatedInputFailsWithoutMoving) {
  auto b = Hex("c2197c5eff14e8");  // eight-byte form, one byte short
  Reader r(b);
  EXPECT_FALSE(r.Varint());
  EXPECT_EQ(r.position(), 0u);
  EXPECT_FALSE(r.Bytes(8));
  EXPECT_TRUE(r.Bytes(7));
  EXPECT_FALSE(r.U8());
}

std::vector<uint8_t> Encode(const Frame& f) {
  std::vector<uint8_t> out;
  EncodeFrame(f, out);
  return out;
}

Frame DecodeOne(const std::vector<uint8_t>& b) {
  Reader r(b);
  Frame f;
  auto err = DecodeFrame(r, f);
  EXPECT_FALSE(err) << (err ? err->reason : "");
  EXPECT_TRUE(r.empty());
  return f;
}

TEST(Frames, EveryFrameRoundTrips) {
  const uint8_t payload[] = {1, 2, 3, 4, 5};
  const uint8_t cid[] = {9, 8, 7, 6};
  NewConnectionIdFrame ncid{7, 3, cid, {}};
  ncid.reset_token.fill(0xaa);
  AckFrame ack;
  ack.ranges = {{90, 100}, {50, 60}, {0, 10}};
  ack.ack_delay = 1234;
  AckFrame ack_ecn = ack;
  ack_ecn.ecn = EcnCounts{1, 2, 3};
  StreamFrame stream_at_zero{4, 0, payload, false, true};
  StreamFrame stream_fin{4, uint64_t{1} << 40, payload, true, true};
  StreamFrame stream_to_end{8, 17, payload, false, false};

  const std::vector<Frame> frames = {
      PingFrame{},
      ack,
      ack_ecn,
      ResetStreamFrame{4, 0x10c, 99999},
      StopSendingFrame{5, 7},
      CryptoFrame{1000, payload},
      NewTokenFrame{payload},
      stream_at_zero,
      stream_fin,
      stream_to_end,
      MaxDataFrame{1u << 20},
      MaxStreamDataFrame{4, 65536},
      MaxStreamsFrame{true, 100},
      MaxStreamsFrame{false, 3},
      DataBlockedFrame{4096},
      StreamDataBlockedFrame{8, 1024},
      StreamsBlockedFrame{true, 100},
      StreamsBlockedFrame{false, 7},
      ncid,
      RetireConnectionIdFrame{2},
      PathChallengeFrame{{1, 2, 3, 4, 5, 6, 7, 8}},
      PathResponseFrame{{8, 7, 6, 5, 4, 3, 2, 1}},
      ConnectionCloseFrame{false, 0x0a, 0x08, payload},
      ConnectionCloseFrame{true, 0x100, 0, {}},
      HandshakeDoneFrame{},
      DatagramFrame{payload, true},
      DatagramFrame{payload, false},
  };
  for (const Frame& f : frames) {
    auto bytes = Encode(f);
    EXPECT_EQ(bytes.size(), EncodedFrameSize(f)) << "type " << FrameType(f);
    Frame back = DecodeOne(bytes);
    ASSERT_EQ(back.index(), f.index());
    // Re-encoding the decoded frame gives the same bytes: every field survived.
    EXPECT_EQ(Encode(back), bytes) << "type " << FrameType(f);
  }
  // Equal bytes would not reveal a field the encoder dropped both times, so the ACK's ranges and
  // delay are compared as values.
  auto back = std::get<AckFrame>(DecodeOne(Encode(ack)));
  EXPECT_EQ(back.ranges, ack.ranges);
  EXPECT_EQ(back.ack_delay, 1234u);
}

// A few ranges are kept in the frame, more go to the heap: both ways of
// building one and decoding keep every range in order.
TEST(Frames, AckRangesPastTheInlineOnes) {
  for (size_t n : {size_t(1), AckRanges::kInline, AckRanges::kInline + 1, size_t(40)}) {
    std::vector<AckRange> want;
    // Ranges run downward, largest first, with four numbers missing between neighbours: {995,
    // 1000}, {985, 990}, and with 40 of them the last is {605, 610}.
    for (size_t i = 0; i < n; ++i) want.push_back({1000 - 10 * i - 5, 1000 - 10 * i});
    AckFrame pushed, assigned;
    for (const auto& r : want) pushed.ranges.push_back(r);
    assigned.ranges = want;
    EXPECT_EQ(pushed.ranges, assigned.ranges) << n;
    ASSERT_EQ(pushed.ranges.size(), n);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), pushed.ranges.begin(), pushed.ranges.end())) << n;
    EXPECT_EQ(pushed.Largest(), 1000u);
    // copy is encoded only after pushed has been cleared, so it must own its ranges rather than
    // share them.
    AckFrame copy = pushed;
    pushed.ranges.clear();
    EXPECT_TRUE(pushed.ranges.empty());
    auto back = std::get<AckFrame>(DecodeOne(Encode(copy)));
    EXPECT_EQ(back.ranges, copy.ranges) << n;
    EXPECT_EQ(back.ranges.rbegin()->smallest, want.back().smallest) << n;
  }
}

TEST(Frames, PaddingRunIsOneFrame) {
  std::vector<uint8_t> b(37, 0);
  b.push_back(0x01);
  Reader r(b);
  Frame f;
  // The first call must take the 37 zero bytes and stop before 01, which the second call then
  // reads as a ping.
  ASSERT_FALSE(DecodeFrame(r, f));
  EXPECT_EQ(std::get<PaddingFrame>(f).length, 37u);
  ASSERT_FALSE(DecodeFrame(r, f));
  EXPECT_TRUE(std::holds_alternative<PingFrame>(f));
}

TEST(Frames, MalformedInputIsFrameEncodingError) {
  struct Case {
    const char* name;
    const char* hex;
  };
  // In 02 10 00 01 01 00 0f the largest is 16 and the first range reaches down to 15; gap 0 puts
  // the top of the next range at 13, and a length of 15 would go below zero. In the crypto case
  // beyond 2^62, offset 2^62 - 1 plus one byte ends at 2^62. The two stream counts starting with
  // d0 decode to 2^60 + 1.
  const Case cases[] = {
      {"unknown type", "21"},
      {"truncated ack", "0205"},
      {"first ack range below zero", "0205000006"},
      {"ack gap below zero", "02050001010500"},
      {"ack range below zero", "0210000101000f"},
      {"ack ecn counts missing", "03050000000102"},
      {"crypto length past end", "06000a0102"},
      {"crypto beyond 2^62", "06ffffffffffffffff0101"},
      {"stream beyond 2^62", "0e00ffffffffffffffff0101"},
      {"empty new token", "0700"},
      {"max streams beyond 2^60", "12d000000000000001"},
      {"streams blocked beyond 2^60", "17d000000000000001"},
      {"zero-length connection id",
       "18010000"
       "00000000000000000000000000000000"},
      {"21-byte connection id",
       "180100"
       "15000000000000000000000000000000000000000000"},
      {"retire prior to beyond sequence", "18010204aabbccdd00000000000000000000000000000000"},
      {"short path challenge", "1a01020304"},
      {"close reason past end", "1c0a0005616263"},
      {"datagram length past end", "310401"},
  };
  for (const auto& c : cases) {
    auto b = Hex(c.hex);
    Reader r(b);
    Frame f;
    auto err = DecodeFrame(r, f);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->code, uint64_t(TransportCode::kFrameEncodingError)) << c.name;
  }
}

TEST(Frames, RandomInputNeverCrashes) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> b(rng() % 40);
    for (auto& x : b) x = uint8_t(rng());
    // Clearing the top two bits makes the first byte a complete one-byte varint from 0 to 63.
    if (!b.empty()) b[0] &= 0x3f;  // mostly known one-byte types
    Reader r(b);
    Frame f;
    // Nothing is asserted. The loop ends at an error or at the end of the input, so it also relies
    // on each successful decode using at least one byte.
    while (!r.empty() && !DecodeFrame(r, f)) {
    }
  }
}

TEST(PacketNumbers, TruncationAndRecovery) {
  // The transport's own example: largest 0xa82f30ea, 2-byte 0x9b32 is 0xa82f9b32.
  EXPECT_EQ(DecodePacketNumber(0xa82f30ea, 0x9b32, 2), 0xa82f9b32u);
  struct Case {
    int64_t largest;
    uint64_t pn;
  };
  const Case cases[] = {{-1, 0},
                        {-1, 100},
                        {10, 11},
                        {255, 300},
                        {1000, 70000},
                        {0xabe8b3, 0xac5c02},
                        {5, 5 + (1 << 20)},
                        {1ll << 40, (1ull << 40) + 3}};
  for (const auto& c : cases) {
    size_t len = PacketNumberLength(c.pn, c.largest);
    // Keeps the low len bytes, as the wire does. Cut to one byte, 300 becomes 44; with 255 as the
    // largest, the nearest number ending in that byte is 256 + 44 = 300.
    uint64_t truncated = c.pn & ((uint64_t{1} << (8 * len)) - 1);
    // The receiver's largest is at least the sender's largest acknowledged.
    EXPECT_EQ(DecodePacketNumber(c.largest, truncated, len), c.pn) << c.pn;
  }
  // The length must cover twice the distance from the largest. Here that is 0x734f = 29519,
  // doubled 59038, which fits 16 bits; on the next line it is 0x1004b = 65611, doubled 131222,
  // which needs a third byte.
  EXPECT_EQ(PacketNumberLength(0xac5c02, 0xabe8b3), 2u);
  EXPECT_EQ(PacketNumberLength(0xace8fe, 0xabe8b3), 3u);
}

TEST(Headers, LongAndShortRoundTrip) {
  auto dcid = ConnectionId(Hex("8394c8f03e515708"));
  auto scid = ConnectionId(Hex("f067a5502a4262b5"));
  const uint8_t token[] = {0xde, 0xad};
  for (PacketType t : {PacketType::kInitial, PacketType::kZeroRtt, PacketType::kHandshake}) {
    std::vector<uint8_t> out;
    auto l = WriteLongHeader(out, t, kVersion1, dcid, scid, token, 7, 2);
    out.resize(out.size() + 30, 0x01);
    // Patched after the resize because the length counts everything from pn_offset to the end,
    // packet number included, and because growing out may move its storage. The fixed two-byte
    // width lets it be filled in without shifting what follows.
    PutVarintN(out.data() + l.length_offset, out.size() - l.pn_offset, 2);
    out.push_back(0x55);  // a following coalesced packet
    auto h = ParseHeader(out, 0);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, t);
    EXPECT_EQ(h->version, kVersion1);
    EXPECT_EQ(h->dcid, dcid);
    EXPECT_EQ(h->scid, scid);
    EXPECT_EQ(h->pn_offset, l.pn_offset);
    EXPECT_EQ(h->packet_size, out.size() - 1);
    EXPECT_EQ(h->token.size(), t == PacketType::kInitial ? 2u : 0u);
  }
  std::vector<uint8_t> out;
  auto l = WriteShortHeader(out, dcid, true, 9, 1);
  out.resize(out.size() + 20, 0x01);
  // A short header holds neither the id length nor a packet length: the parser has to be told the
  // former, and the packet takes the rest of the buffer.
  auto h = ParseHeader(out, dcid.size());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::kOneRtt);
  EXPECT_EQ(h->dcid, dcid);
  EXPECT_EQ(h->pn_offset, l.pn_offset);
  EXPECT_EQ(h->packet_size, out.size());
}

TEST(Headers, MalformedHeadersAreRejected) {
  const char* cases[] = {
      "",                                      // empty
      "00",                                    // short header, fixed bit clear
      "40aabb",                                // short header shorter than its id
      "c0000000",                              // truncated version
      "c00000000115",                          // 21-byte id in version 1
      "c000000001088394c8f03e5157080000",      // Initial without length
      "c000000001088394c8f03e51570800004010",  // length past the end
      "c00000000100000a",                      // token longer than the packet
      "80000000000000",                        // version negotiation without versions
      "f00000000100000102",                    // Retry shorter than its tag
  };
  // The 8 is the id length for short headers: 40 aa bb has two bytes where eight are needed.
  for (const char* hex : cases) EXPECT_FALSE(ParseHeader(Hex(hex), 8)) << hex;
}

TEST(Headers, VersionNegotiationAndRetry) {
  auto dcid = ConnectionId(Hex("0102030405060708"));
  auto scid = ConnectionId(Hex("a1a2"));
  const uint32_t versions[] = {kVersion1, 0x1a2a3a4a};
  auto vn = BuildVersionNegotiation(scid, dcid, versions);
  auto h = ParseHeader(vn, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::kVersionNegotiation);
  EXPECT_EQ(h->dcid, scid);
  EXPECT_EQ(h->scid, dcid);
  EXPECT_EQ(h->versions, std::vector<uint32_t>(std::begin(versions), std::end(versions)));

  const uint8_t token[] = {1, 2, 3};
  auto retry = BuildRetry(kVersion1, scid, ConnectionId::Random(8), dcid, token);
  h = ParseHeader(retry, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::kRetry);
  EXPECT_EQ(std::vector<uint8_t>(h->token.begin(), h->token.end()), std::vector<uint8_t>({1, 2, 3}));
  std::span<const uint8_t> body(retry.data(), retry.size() - 16);
  EXPECT_EQ(RetryIntegrityTag(dcid.span(), body), h->retry_tag);
  // With another id over the same bytes the tag has to differ, which shows that it depends on the
  // id as well as the body.
  EXPECT_NE(RetryIntegrityTag(scid.span(), body), h->retry_tag);
}

}  // namespace
}  // namespace tarvo::quic

#include "quic/transport_params.h"

namespace tarvo::quic {
namespace {

TEST(TransportParamsCodec, RoundTripKeepsEveryField) {
  // The values set here differ from the defaults, because the encoder leaves defaults out and they
  // would go untested: 1452 rather than 65527, 5 rather than 3.
  TransportParams p;
  p.original_dcid = ConnectionId(Hex("0102030405060708"));
  p.max_idle_timeout_ms = 30000;
  p.stateless_reset_token.emplace();
  p.stateless_reset_token->fill(7);
  p.max_udp_payload_size = 1452;
  p.initial_max_data = 1 << 20;
  p.initial_max_stream_data_bidi_local = 1 << 16;
  p.initial_max_stream_data_bidi_remote = 1 << 17;
  p.initial_max_stream_data_uni = 1 << 18;
  p.initial_max_streams_bidi = 100;
  p.initial_max_streams_uni = 3;
  p.ack_delay_exponent = 5;
  p.max_ack_delay_ms = 40;
  p.disable_active_migration = true;
  PreferredAddress pa;
  pa.ipv4 = {127, 0, 0, 1};
  pa.ipv4_port = 4433;
  pa.connection_id = ConnectionId(Hex("aabb"));
  p.preferred_address = pa;
  p.active_connection_id_limit = 4;
  p.initial_scid = ConnectionId(Hex("a1a2a3"));
  p.retry_scid = ConnectionId(Hex("b1b2"));
  p.max_datagram_frame_size = 65535;
  auto bytes = EncodeTransportParams(p);
  TransportParams q;
  ASSERT_FALSE(DecodeTransportParams(bytes, true, q));
  EXPECT_EQ(EncodeTransportParams(q), bytes);
  EXPECT_EQ(q.preferred_address->ipv4_port, 4433);
  EXPECT_EQ(q.max_datagram_frame_size, 65535u);
  // Server-only parameters from a client are refused.
  auto err = DecodeTransportParams(bytes, false, q);
  // The encoder writes original_dcid first, so decoding already ends there.
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, uint64_t(TransportCode::kTransportParameterError));
}

TEST(TransportParamsCodec, InvalidValuesAreRefused) {
  // This is id 0f, length 1, value 01. The decoder's refusals share one error code, so without
  // this prefix a case could pass merely because the id was missing.
  const char* scid = "0f0101";  // every case carries an initial source id
  struct Case {
    const char* name;
    std::string hex;
  };
  // 03 02 40 00 is id 3 holding a two-byte 0, below 1200; 0b 04 80 00 40 00 holds 16384, one past
  // the highest delay; 04 02 01 01 leaves a byte after its integer.
  const Case cases[] = {
      {"payload size below 1200", std::string(scid) + "03024000"},
      {"ack delay exponent 21", std::string(scid) + "0a0115"},
      {"max ack delay 2^14", std::string(scid) + "0b0480004000"},
      {"connection id limit 1", std::string(scid) + "0e0101"},
      {"streams beyond 2^60", std::string(scid) + "0808d000000000000001"},
      {"integer with trailing bytes", std::string(scid) + "04020101"},
      {"repeated parameter", std::string(scid) + "040101040101"},
      {"truncated value", std::string(scid) + "0405"},
      {"migration flag with a value", std::string(scid) + "0c0100"},
      {"initial source id missing", "040101"},
  };
  for (const auto& c : cases) {
    TransportParams q;
    auto err = DecodeTransportParams(Hex(c.hex), false, q);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->code, uint64_t(TransportCode::kTransportParameterError)) << c.name;
  }
  // Unknown and reserved ids are skipped.
  TransportParams q;
  // 4b 3a is a two-byte id, 0x0b3a, followed by length 3 and three bytes, which the decoder steps
  // over without an error.
  EXPECT_FALSE(DecodeTransportParams(Hex(std::string(scid) + "4b3a03616263"), false, q));
}

}  // namespace
}  // namespace tarvo::quic
