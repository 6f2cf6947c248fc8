/*
 * Tests the IP packet code: checksums, in-place TCP rewriting, UDP building and fragmenting,
 * refusals, reassembly and ICMP answers. The usual path is to build a packet with BuildIP or
 * BuildUDP, parse it with ParseIP, act on the parsed view and parse the result again, so that
 * builder and parser check each other. A parsed packet views the vector it came from, which has to
 * outlive it. Reassembler takes its clock as an argument, so expiry is tested without waiting.
 */
#include "engine/common/tun/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace corvane::tun {
namespace {

Socksaddr A(const char* ip, uint16_t port) { return Socksaddr(*IPAddr::Parse(ip), port); }

std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> v(n);
  // 7 shares no factor with 256, so the pattern repeats only every 256 bytes. A piece put back 8
  // bytes off would show each byte wrong by 56.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

// The sum as RFC 1071 spells it: big-endian 16-bit words, the odd last byte
// padded with a zero.
uint32_t WordByWordSum(std::span<const uint8_t> b, uint32_t sum) {
  // 64 bits hold the sum without overflow: 32,768 words of 0xFFFF come to just under 2^31.
  uint64_t s = sum;
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) s += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  if (i < b.size()) s += static_cast<uint32_t>(b[i] << 8);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  // Folded to 16 bits but not complemented. A nonzero sum folds to 0xFFFF where it could also be
  // written 0, so the test fixes which of the two ChecksumAdd returns. The start 0x3FFFE over no
  // bytes gives 0xFFFE + 3 = 0x10001, then 1 + 1 = 2.
  return static_cast<uint32_t>(s);
}

TEST(PacketTest, ChecksumMatchesTheWordByWordSumAtEveryLengthAndAlignment) {
  // Bytes near 0xFF push every carry path; the starting sums include ones
  // wider than 16 bits, as pseudo-header sums are.
  std::vector<uint8_t> bytes(65536 + 8);
  uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>((x >> 16) | 0xF0);
  }
  for (uint32_t start : {0u, 1u, 0xFFFFu, 0x3FFFEu}) {
    for (size_t offset = 0; offset < 8; ++offset) {
      // Short lengths cover the empty span and each leftover count behind blocks of 8, 16 or 32
      // bytes; the long ones below pile up many carries.
      for (size_t len = 0; len < 80; ++len) {
        std::span<const uint8_t> b(bytes.data() + offset, len);
        ASSERT_EQ(ChecksumAdd(b, start), WordByWordSum(b, start)) << start << " " << offset << " " << len;
      }
      for (size_t len : {1459u, 1460u, 65515u, 65535u}) {
        std::span<const uint8_t> b(bytes.data() + offset, len);
        ASSERT_EQ(ChecksumAdd(b, start), WordByWordSum(b, start)) << start << " " << offset << " " << len;
      }
    }
  }
  // 2048 words of 0xFFFF make 0x7FFF800, which folds to 0xF800 + 0x7FF = 0xFFFF and not to 0.
  std::vector<uint8_t> ones(4096, 0xFF);
  EXPECT_EQ(ChecksumAdd(ones), WordByWordSum(ones, 0));
}

// A TCP segment with a right checksum and `data` bytes of payload.
std::vector<uint8_t> TCPPacket(const Socksaddr& from, const Socksaddr& to, size_t data) {
  std::vector<uint8_t> tcp(20 + data);
  StoreU16(&tcp[0], from.port);
  StoreU16(&tcp[2], to.port);
  StoreU32(&tcp[4], 0x01020304);
  tcp[12] = 5 << 4;
  tcp[13] = 0x18;
  StoreU16(&tcp[14], 512);
  for (size_t i = 0; i < data; ++i) tcp[20 + i] = static_cast<uint8_t>(0xF7 - i);
  // Comes last, with bytes 16 and 17 still zero: the sum covers the whole segment, and a later
  // change would leave it wrong.
  StoreU16(&tcp[16], ChecksumFold(ChecksumAdd(
                         tcp, PseudoHeaderSum(from.addr, to.addr, kProtoTCP, static_cast<uint32_t>(tcp.size())))));
  return BuildIP(from.addr, to.addr, kProtoTCP, tcp, 7);
}

// A corrupted segment must not come out with a right checksum. A rewrite that summed the segment
// afresh would hide the damage from the receiver, and the corrupt half of each case would fail.
TEST(PacketTest, TCPEndsRewrittenInPlaceKeepRightChecksumsRightAndWrongOnesWrong) {
  struct Case {
    const char* name;
    Socksaddr from, to, new_from, new_to;
    size_t data;
  };
  const Case cases[] = {
      {"IPv4 to the listener", A("198.18.42.1", 40000), A("192.0.2.10", 443), A("198.18.42.2", 1024),
       A("198.18.42.1", 35000), 1000},
      {"IPv4 back, odd length", A("198.18.42.1", 35000), A("198.18.42.2", 1024), A("192.0.2.10", 443),
       A("198.18.42.1", 40000), 37},
      {"IPv4 all ones", A("255.255.255.254", 65535), A("255.255.255.255", 65535), A("0.0.0.1", 1),
       A("0.0.0.0", 0), 0},
      {"IPv6", A("fd00::1", 40000), A("2001:db8::10", 443), A("fd00::2", 1024), A("fd00::1", 35000), 1400},
  };
  for (const auto& c : cases) {
    for (bool corrupt : {false, true}) {
      auto bytes = TCPPacket(c.from, c.to, c.data);
      // Damages the last data byte. With no data the packet has 40 bytes, and index 35 is the low
      // byte of the TCP window, which the rewrite leaves alone. One changed byte moves the sum by
      // less than 0xFFFF, so the checksum cannot stay right by chance.
      if (corrupt) bytes[bytes.size() - (c.data ? 1 : 5)] ^= 0x5A;
      Malformed why;
      auto p = ParseIP(bytes, &why);
      ASSERT_TRUE(p) << c.name;
      RewriteTCPEnds(bytes, *p, c.new_from.addr, c.new_from.port, c.new_to.addr, c.new_to.port);
      // Parsed afresh, because p holds the addresses read before the rewrite. ParseIP refuses a
      // wrong IPv4 header checksum, so success shows that this one was updated too.
      auto q = ParseIP(bytes, &why);
      ASSERT_TRUE(q) << c.name << ": the IPv4 header checksum";
      EXPECT_EQ(q->source, c.new_from.addr) << c.name;
      EXPECT_EQ(q->destination, c.new_to.addr) << c.name;
      EXPECT_EQ(LoadU16(&q->payload[0]), c.new_from.port) << c.name;
      EXPECT_EQ(LoadU16(&q->payload[2]), c.new_to.port) << c.name;
      EXPECT_EQ(TransportChecksumOK(*q), !corrupt) << c.name << (corrupt ? ", corrupted" : "");
    }
  }
}

TEST(PacketTest, UDPDatagramsRoundTripWholeAndInFragments) {
  struct Case {
    const char* name;
    Socksaddr from, to;
    size_t size;
    uint32_t mtu;
    size_t packets;
  };
  // The counts follow from the MTU. IPv4: 1190 - 20 leaves 1170, cut to 1168 because offsets count
  // 8-byte units, and 3000 + 8 bytes need 3 pieces. IPv6: 1280 - 40 - 8 leaves 1232, and 5000 + 8
  // bytes need 5.
  const Case cases[] = {
      {"IPv4 whole", A("192.0.2.1", 53), A("198.18.42.1", 40000), 100, 1190, 1},
      {"IPv4 fragments", A("192.0.2.1", 53), A("198.18.42.1", 40000), 3000, 1190, 3},
      {"IPv6 whole", A("2001:db8::1", 53), A("fd00::2", 40000), 1000, 1280, 1},
      {"IPv6 fragments", A("2001:db8::1", 53), A("fd00::2", 40000), 5000, 1280, 5},
      {"empty datagram", A("192.0.2.1", 9), A("198.18.42.1", 9), 0, 1190, 1},
  };
  for (const auto& c : cases) {
    auto data = Payload(c.size);
    auto packets = BuildUDP(c.from, c.to, data, c.mtu, 77);
    ASSERT_EQ(packets.size(), c.packets) << c.name;
    // Made in place, a datagram that fits one packet is that packet, byte
    // for byte; one that needs fragments, or lacks head room, stays as it is.
    for (size_t headroom : {size_t{64}, size_t{20}}) {
      auto buf = tarvo::PacketBuffer::New(c.size, headroom);
      buf.Append(data);
      // The IPv6 and UDP headers take 40 + 8 = 48 bytes, within 64; even IPv4's 20 + 8 = 28 are
      // more than 20.
      const bool fits = c.packets == 1 && headroom == 64;
      EXPECT_EQ(BuildUDPInPlace(buf, c.from, c.to, c.mtu, 77), fits) << c.name << ", head room " << headroom;
      const std::vector<uint8_t> got(buf.data(), buf.data() + buf.size());
      // After a refusal the buffer must still hold the bare payload, since a caller falls back to
      // BuildUDP with the same buffer.
      EXPECT_EQ(got, fits ? packets[0] : data) << c.name << ", head room " << headroom;
    }
    Reassembler r;
    std::optional<std::vector<uint8_t>> whole;
    for (const auto& bytes : packets) {
      EXPECT_LE(bytes.size(), c.mtu) << c.name;
      Malformed why;
      auto p = ParseIP(bytes, &why);
      ASSERT_TRUE(p) << c.name << " " << static_cast<int>(why);
      if (!p->fragment) {
        whole = bytes;
        continue;
      }
      bool dropped = false;
      auto done = r.Add(*p, 0, &dropped);
      EXPECT_FALSE(dropped) << c.name;
      if (done) whole = *done;
    }
    ASSERT_TRUE(whole) << c.name;
    Malformed why;
    auto p = ParseIP(*whole, &why);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->protocol, kProtoUDP);
    EXPECT_EQ(p->source, c.from.addr);
    EXPECT_EQ(p->destination, c.to.addr);
    // The UDP checksum covers the whole datagram, so a fragmented one can be checked only now that
    // it is whole.
    EXPECT_TRUE(TransportChecksumOK(*p)) << c.name;
    auto udp = ParseUDP(p->payload);
    ASSERT_TRUE(udp) << c.name;
    EXPECT_EQ(udp->source_port, c.from.port);
    EXPECT_EQ(udp->destination_port, c.to.port);
    EXPECT_EQ(std::vector<uint8_t>(udp->payload.begin(), udp->payload.end()), data) << c.name;
  }
}

TEST(PacketTest, MalformedPacketsAreRefusedWithTheirReason) {
  auto good = BuildUDP(A("192.0.2.1", 53), A("198.18.42.1", 4000), Payload(40), 1500, 1)[0];
  auto good6 = BuildUDP(A("2001:db8::1", 53), A("fd00::2", 4000), Payload(40), 1500, 1)[0];
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Malformed why;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, Malformed::kTruncated});
  // Four bytes are too few for a header, yet the version is the reason expected: it is judged
  // before the length.
  cases.push_back({"version 5", {0x50, 0, 0, 20}, Malformed::kVersion});
  cases.push_back({"IPv4 header cut", std::vector<uint8_t>(good.begin(), good.begin() + 12), Malformed::kTruncated});
  cases.push_back({"IPv4 total past the end", std::vector<uint8_t>(good.begin(), good.end() - 5), Malformed::kTruncated});
  auto bad_sum = good;
  bad_sum[8] ^= 1;  // TTL changed under the checksum
  cases.push_back({"IPv4 header checksum", bad_sum, Malformed::kChecksum});
  auto bad_ihl = good;
  // Version 4 with a header length of 4 words, 16 bytes. The header checksum is wrong now as well,
  // so expecting kHeader also fixes the order: length first, then checksum.
  bad_ihl[0] = 0x44;
  cases.push_back({"IPv4 header length below 20", bad_ihl, Malformed::kHeader});
  cases.push_back({"IPv6 header cut", std::vector<uint8_t>(good6.begin(), good6.begin() + 30), Malformed::kTruncated});
  auto ext = good6;
  ext[6] = 0;  // a hop-by-hop header that claims more than is there
  ext[40] = 17;
  // The field counts 8-byte units after the first: (200 + 1) * 8 = 1608 bytes, where only 48
  // follow the IPv6 header.
  ext[41] = 200;
  cases.push_back({"IPv6 extension header past the end", ext, Malformed::kTruncated});
  for (const auto& c : cases) {
    Malformed why;
    EXPECT_FALSE(ParseIP(c.bytes, &why)) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
  // A transport checksum off by one bit.
  auto flipped = good;
  flipped.back() ^= 0x10;
  Malformed why;
  auto p = ParseIP(flipped, &why);
  ASSERT_TRUE(p);
  EXPECT_FALSE(TransportChecksumOK(*p));
}

TEST(PacketTest, OverlappingAndOversizedFragmentsDropTheDatagram) {
  auto packets = BuildUDP(A("192.0.2.1", 53), A("198.18.42.1", 4000), Payload(3000), 1190, 9);
  ASSERT_EQ(packets.size(), 3u);
  Malformed why;
  auto first = *ParseIP(packets[0], &why);
  auto second = *ParseIP(packets[1], &why);
  Reassembler r;
  bool dropped = false;
  EXPECT_FALSE(r.Add(first, 0, &dropped));
  EXPECT_FALSE(dropped);
  // The same piece again overlaps itself.
  EXPECT_FALSE(r.Add(first, 0, &dropped));
  EXPECT_TRUE(dropped);
  EXPECT_EQ(r.Pending(), 0u);
  // A piece past 64 KiB.
  auto far = second;
  // 65528 plus the piece's 1168 bytes is past 65,535. The refused piece must leave no entry, or
  // the loop below would meet a full table one datagram early.
  far.fragment_offset = 65528;
  EXPECT_FALSE(r.Add(far, 0, &dropped));
  EXPECT_TRUE(dropped);
  // The table is bounded and pieces expire.
  for (uint32_t id = 0; id < Reassembler::kMaxPending; ++id) {
    auto f = first;
    f.fragment_id = id + 1000;
    EXPECT_FALSE(r.Add(f, 0, &dropped));
    EXPECT_FALSE(dropped);
  }
  auto extra = first;
  extra.fragment_id = 5;
  r.Add(extra, 0, &dropped);
  EXPECT_TRUE(dropped);
  // Ten seconds on, the old pieces have expired and only this one is pending. The flag comes in
  // still true from the call before, so Add has to clear it.
  r.Add(extra, 10000, &dropped);
  EXPECT_FALSE(dropped);
  EXPECT_EQ(r.Pending(), 1u);
}

TEST(PacketTest, FragmentsInAnyOrderMakeTheDatagramWhole) {
  struct Case {
    const char* name;
    Socksaddr from, to;
    size_t size;
    uint32_t mtu;
  };
  const Case cases[] = {
      {"IPv4, 3 fragments", A("192.0.2.1", 53), A("198.18.42.1", 40000), 3000, 1190},
      {"IPv4, 180 fragments", A("192.0.2.1", 53), A("198.18.42.1", 40000), 10000, 76},
      {"IPv6, 5 fragments", A("2001:db8::1", 53), A("fd00::2", 40000), 5000, 1280},
      {"IPv6, 157 fragments", A("2001:db8::1", 53), A("fd00::2", 40000), 8000, 104},
  };
  using Order = std::function<void(std::vector<std::vector<uint8_t>>&)>;
  const std::pair<const char*, Order> orders[] = {
      {"in order", [](auto&) {}},
      {"reversed", [](auto& v) { std::reverse(v.begin(), v.end()); }},
      {"shuffled", [](auto& v) { std::shuffle(v.begin(), v.end(), std::mt19937(7)); }},
      // Every other piece first: the second half joins each to both neighbours.
      {"odd ones first",
       [](auto& v) {
         std::vector<std::vector<uint8_t>> odd, even;
         // Five pieces go in as 1, 3, 0, 2, 4: piece 0 then joins only piece 1, while piece 2
         // closes the gap between 1 and 3.
         for (size_t i = 0; i < v.size(); ++i) (i % 2 ? odd : even).push_back(std::move(v[i]));
         v = std::move(odd);
         for (auto& p : even) v.push_back(std::move(p));
       }},
  };
  for (const auto& c : cases) {
    // The same datagram with the same identifier, built uncut: reassembly must give exactly these
    // bytes, header included.
    const auto want = BuildUDP(c.from, c.to, Payload(c.size), 65535, 77);
    ASSERT_EQ(want.size(), 1u);
    for (const auto& [order_name, order] : orders) {
      auto packets = BuildUDP(c.from, c.to, Payload(c.size), c.mtu, 77);
      order(packets);
      Reassembler r;
      std::optional<std::vector<uint8_t>> whole;
      for (size_t i = 0; i < packets.size(); ++i) {
        Malformed why;
        auto p = ParseIP(packets[i], &why);
        ASSERT_TRUE(p && p->fragment) << c.name;
        bool dropped = false;
        whole = r.Add(*p, 0, &dropped);
        EXPECT_FALSE(dropped) << c.name << ", " << order_name;
        EXPECT_EQ(whole.has_value(), i + 1 == packets.size())
            << c.name << ", " << order_name << ", piece " << i;
      }
      EXPECT_EQ(whole, want[0]) << c.name << ", " << order_name;
      EXPECT_EQ(r.Pending(), 0u) << c.name << ", " << order_name;
    }
  }
}

TEST(PacketTest, PiecesThatCannotFormOneDatagramDropIt) {
  // Pieces of one datagram carrying bytes of `body` at their offsets.
  const auto body = Payload(65536);
  // Sets the fields by hand and leaves the header empty, so that pieces BuildUDP would not make
  // can be tried. The payload views body, which outlives it; offset + length must stay within its
  // 65,536 bytes.
  auto piece = [&](int version, uint32_t offset, uint32_t length, bool more) {
    IPPacket p;
    p.version = version;
    p.source = *IPAddr::Parse(version == 4 ? "198.18.42.2" : "fd00::2");
    p.destination = *IPAddr::Parse(version == 4 ? "192.0.2.1" : "2001:db8::1");
    p.protocol = kProtoUDP;
    p.fragment = true;
    p.more_fragments = more;
    p.fragment_id = 4242;
    p.fragment_offset = offset;
    p.payload = std::span(body).subspan(offset, length);
    return p;
  };
  struct Step {
    uint32_t offset, length;
    bool more;
    enum { kWaits, kDrops, kWhole } then;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t pending;  // datagrams left at the end
    int version = 4;
  };
  // After 12 bytes the next piece would start where no 8-byte offset can point. In IPv4, 65512 + 4
  // + 20 = 65536 is one more than the length field holds; that piece is refused but the earlier
  // one stays pending, unlike after an overlap. IPv6 does not count its fixed header, so 65520 +
  // 15 = 65535 just fits.
  const Case cases[] = {
      {"a gap filled between its neighbours",
       {{0, 16, true, Step::kWaits}, {32, 16, false, Step::kWaits}, {16, 16, true, Step::kWhole}},
       0},
      {"an empty last piece after the rest", {{0, 16, true, Step::kWaits}, {16, 0, false, Step::kWhole}}, 0},
      {"reaching into the next piece", {{16, 16, true, Step::kWaits}, {8, 16, true, Step::kDrops}}, 0},
      {"reaching into the previous piece", {{0, 16, true, Step::kWaits}, {8, 16, true, Step::kDrops}}, 0},
      {"inside two joined pieces",
       {{0, 16, true, Step::kWaits}, {16, 16, true, Step::kWaits}, {8, 16, true, Step::kDrops}},
       0},
      {"past the end the last piece set", {{16, 16, false, Step::kWaits}, {32, 8, true, Step::kDrops}}, 0},
      {"a last piece ending before a piece already in",
       {{32, 16, true, Step::kWaits}, {0, 16, false, Step::kDrops}},
       0},
      {"two last pieces with different ends",
       {{32, 16, false, Step::kWaits}, {40, 8, false, Step::kDrops}},
       0},
      {"a middle piece not a multiple of 8 keeps nothing", {{0, 12, true, Step::kDrops}}, 0},
      {"a lone middle piece waits", {{8, 8, true, Step::kWaits}}, 1},
      // The whole packet's length field holds its header too.
      {"an IPv4 datagram past what one IPv4 packet holds",
       {{0, 65512, true, Step::kWaits}, {65512, 4, false, Step::kDrops}},
       1},
      {"an IPv6 datagram as large as the IPv6 payload length allows",
       {{0, 65520, true, Step::kWaits}, {65520, 15, false, Step::kWhole}},
       0,
       6},
  };
  for (const auto& c : cases) {
    Reassembler r;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      bool dropped = false;
      auto whole = r.Add(piece(c.version, s.offset, s.length, s.more), 0, &dropped);
      EXPECT_EQ(dropped, s.then == Step::kDrops) << c.name << ", step " << i;
      EXPECT_EQ(whole.has_value(), s.then == Step::kWhole) << c.name << ", step " << i;
      if (whole) {
        Malformed why;
        auto p = ParseIP(*whole, &why);
        ASSERT_TRUE(p) << c.name;
        EXPECT_FALSE(p->fragment) << c.name;
        // The datagram reaches as far as its furthest piece, in whatever order they came: for the
        // filled gap that is 32 + 16 = 48 bytes of body.
        uint32_t end = 0;
        for (const Step& each : c.steps) end = std::max(end, each.offset + each.length);
        EXPECT_TRUE(std::equal(p->payload.begin(), p->payload.end(), body.begin(), body.begin() + end))
            << c.name;
        EXPECT_EQ(p->payload.size(), end) << c.name;
      }
    }
    EXPECT_EQ(r.Pending(), c.pending) << c.name;
  }
}

// An echo request as ping sends it.
std::vector<uint8_t> Echo(const char* from, const char* to, bool v6) {
  std::vector<uint8_t> icmp = {static_cast<uint8_t>(v6 ? 128 : 8), 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  auto src = *IPAddr::Parse(from), dst = *IPAddr::Parse(to);
  // ICMPv6 checksums cover a pseudo-header with the addresses; ICMP for IPv4 sums the message
  // alone and so starts from 0.
  uint32_t sum = v6 ? PseudoHeaderSum(src, dst, kProtoICMPv6, static_cast<uint32_t>(icmp.size())) : 0;
  uint16_t c = ChecksumFold(ChecksumAdd(icmp, sum));
  icmp[2] = static_cast<uint8_t>(c >> 8);
  icmp[3] = static_cast<uint8_t>(c);
  return BuildIP(src, dst, v6 ? kProtoICMPv6 : kProtoICMP, icmp, 3);
}

TEST(PacketTest, EchoRepliesAndPortUnreachableAnswers) {
  for (bool v6 : {false, true}) {
    auto req = Echo(v6 ? "fd00::2" : "198.18.42.1", v6 ? "2001:db8::9" : "192.0.2.9", v6);
    Malformed why;
    auto p = ParseIP(req, &why);
    ASSERT_TRUE(p);
    ASSERT_TRUE(TransportChecksumOK(*p));
    EXPECT_EQ(EchoRequestID(*p), 0x1234);
    auto reply = BuildEchoReply(*p);
    ASSERT_TRUE(reply);
    auto r = ParseIP(*reply, &why);
    ASSERT_TRUE(r);
    EXPECT_TRUE(TransportChecksumOK(*r)) << v6;
    EXPECT_EQ(r->source, p->destination);
    EXPECT_EQ(r->payload[0], v6 ? 129 : 0);
    // A reply is no request and gets no answer, so two hosts cannot bounce echoes for ever.
    EXPECT_FALSE(EchoRequestID(*r));
    EXPECT_FALSE(BuildEchoReply(*r));

    // Unreachable answers to a datagram; none to an ICMP error.
    auto dgram = BuildUDP(v6 ? A("fd00::2", 5000) : A("198.18.42.1", 5000),
                          v6 ? A("2001:db8::9", 53) : A("192.0.2.9", 53), Payload(2000), 65535, 4)[0];
    auto d = ParseIP(dgram, &why);
    ASSERT_TRUE(d);
    auto answer = BuildPortUnreachable(*d);
    ASSERT_TRUE(answer);
    // The datagram is 2028 bytes over IPv4 and 2048 over IPv6, so the quoted original has to be
    // cut to fit.
    EXPECT_LE(answer->size(), v6 ? 1280u : 576u);
    auto a = ParseIP(*answer, &why);
    ASSERT_TRUE(a);
    EXPECT_TRUE(TransportChecksumOK(*a));
    EXPECT_EQ(a->destination, d->source);
    EXPECT_EQ(a->payload[0], v6 ? 1 : 3);
    EXPECT_EQ(a->payload[1], v6 ? 4 : 3);
    EXPECT_FALSE(BuildPortUnreachable(*a));
  }
}

}  // namespace
}  // namespace corvane::tun
