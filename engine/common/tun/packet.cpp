/*
 * Turns raw IPv4 and IPv6 packets into views over the caller's bytes, and builds, rewrites or
 * reassembles packets with their checksums. ParseIP picks a parser by the version nibble, and the
 * IPPacket it yields feeds the checksum test, the ICMP answers, the TCP rewrite and the
 * Reassembler. Builders work from the inside out: transport bytes with their checksum first, then
 * the IP header in front. The views live only as long as the packet's buffer. The Reassembler's
 * pending list is the only state kept between calls.
 */
#include "engine/common/tun/packet.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

namespace corvane::tun {
namespace {

IPAddr Addr4(const uint8_t* p) { return IPAddr::From4({p[0], p[1], p[2], p[3]}); }
IPAddr Addr16(const uint8_t* p) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p, 16);
  return IPAddr::From16(b);
}

// The address's form decides how much is written, so it must match the header's family: 16 bytes
// put at an IPv4 source field (offset 12) would run to offset 28, past the 20-byte header.
void PutAddr(uint8_t* p, const IPAddr& a) {
  if (a.Is4()) {
    auto b = a.As4();
    std::memcpy(p, b.data(), 4);
  } else {
    std::memcpy(p, a.As16().data(), 16);
  }
}

constexpr size_t kIPv4Header = 20;
constexpr size_t kIPv6Header = 40;
constexpr size_t kFragmentHeader = 8;
constexpr uint8_t kDefaultTTL = 64;

std::optional<IPPacket> Fail(Malformed* why, Malformed reason) {
  if (why) *why = reason;
  return std::nullopt;
}

std::optional<IPPacket> ParseIPv4(std::span<const uint8_t> b, Malformed* why) {
  if (b.size() < kIPv4Header) return Fail(why, Malformed::kTruncated);
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and the largest value, 15,
  // gives 60.
  size_t ihl = static_cast<size_t>(b[0] & 0x0F) * 4;
  size_t total = LoadU16(&b[2]);
  // With total at least ihl, the payload length total - ihl below cannot wrap.
  if (ihl < kIPv4Header || total < ihl) return Fail(why, Malformed::kHeader);
  // Bytes beyond total are no error; the spans below simply leave them out.
  if (b.size() < total || b.size() < ihl) return Fail(why, Malformed::kTruncated);
  if (ChecksumFold(ChecksumAdd(b.subspan(0, ihl))) != 0) return Fail(why, Malformed::kChecksum);
  IPPacket p;
  p.version = 4;
  p.ttl = b[8];
  p.protocol = b[9];
  p.source = Addr4(&b[12]);
  p.destination = Addr4(&b[16]);
  p.header = b.subspan(0, ihl);
  p.payload = b.subspan(ihl, total - ihl);
  // Bit 0x2000 says more fragments follow, and the low 13 bits count units of 8 bytes: 0x20B9
  // means more to come, at offset 185 * 8 = 1480.
  uint16_t frag = LoadU16(&b[6]);
  p.more_fragments = (frag & 0x2000) != 0;
  p.fragment_offset = static_cast<uint32_t>(frag & 0x1FFF) * 8;
  p.fragment = p.more_fragments || p.fragment_offset != 0;
  p.fragment_id = LoadU16(&b[4]);
  return p;
}

std::optional<IPPacket> ParseIPv6(std::span<const uint8_t> b, Malformed* why) {
  if (b.size() < kIPv6Header) return Fail(why, Malformed::kTruncated);
  // The IPv6 length field leaves out the fixed 40-byte header, so total can never be below it.
  size_t total = kIPv6Header + LoadU16(&b[4]);
  if (b.size() < total) return Fail(why, Malformed::kTruncated);
  IPPacket p;
  p.version = 6;
  p.ttl = b[7];
  p.source = Addr16(&b[8]);
  p.destination = Addr16(&b[24]);
  uint8_t next = b[6];
  size_t off = kIPv6Header;
  // Extension headers, bounded by the packet: each advances by at least 8.
  for (;;) {
    // Hop-by-hop, routing and destination options share one layout: the next header's number, then
    // a length in 8-byte units beyond the first. Any number not handled in this loop ends the walk
    // and becomes the protocol.
    if (next == 0 || next == 43 || next == 60) {
      if (off + 8 > total) return Fail(why, Malformed::kTruncated);
      // The check above makes this length byte readable; the one below keeps the whole header
      // inside the packet. A length byte of 0 means 8 bytes, 2 means 24.
      size_t len = (static_cast<size_t>(b[off + 1]) + 1) * 8;
      if (off + len > total) return Fail(why, Malformed::kTruncated);
      next = b[off];
      off += len;
    } else if (next == 44) {
      if (off + kFragmentHeader > total) return Fail(why, Malformed::kTruncated);
      // The offset sits above three low bits, so masking them off leaves it in bytes already:
      // 0x05A9 is offset 1448 with more to follow.
      uint16_t fo = LoadU16(&b[off + 2]);
      p.fragment = true;
      p.more_fragments = (fo & 1) != 0;
      p.fragment_offset = static_cast<uint32_t>(fo & 0xFFF8);
      p.fragment_id = LoadU32(&b[off + 4]);
      next = b[off];
      off += kFragmentHeader;
      // An atomic fragment (offset 0, no more) is a whole packet.
      if (!p.more_fragments && p.fragment_offset == 0) p.fragment = false;
    } else {
      break;
    }
  }
  p.protocol = next;
  p.header = b.subspan(0, off);
  p.payload = b.subspan(off, total - off);
  return p;
}

// Writes a header without options. `total` counts the header too and must fit 16 bits, as the cast
// would cut it; `frag` is the raw field, flags and offset in 8-byte units.
void FillIPv4Header(uint8_t* h, size_t total, uint16_t id, uint16_t frag, uint8_t protocol, const IPAddr& src,
                    const IPAddr& dst) {
  std::memset(h, 0, kIPv4Header);
  h[0] = 0x45;
  StoreU16(h + 2, static_cast<uint16_t>(total));
  StoreU16(h + 4, id);
  StoreU16(h + 6, frag);
  h[8] = kDefaultTTL;
  h[9] = protocol;
  PutAddr(h + 12, src);
  PutAddr(h + 16, dst);
  // Comes last because it covers every other field, and counts on the memset having left the
  // checksum field zero.
  StoreU16(h + 10, ChecksumFold(ChecksumAdd({h, kIPv4Header})));
}

// `payload_len` leaves out these 40 bytes but counts any extension header that follows them. IPv6
// has no header checksum to fill in.
void FillIPv6Header(uint8_t* h, size_t payload_len, uint8_t next, const IPAddr& src, const IPAddr& dst) {
  std::memset(h, 0, kIPv6Header);
  h[0] = 0x60;
  StoreU16(h + 4, static_cast<uint16_t>(payload_len));
  h[6] = next;
  h[7] = kDefaultTTL;
  PutAddr(h + 8, src);
  PutAddr(h + 24, dst);
}

// The addresses a datagram's packets carry: IPv4 when both ends are IPv4
// ones, mapped or not.
std::pair<IPAddr, IPAddr> UDPEnds(const Socksaddr& source, const Socksaddr& destination) {
  // A mapped IPv4 source facing a true IPv6 destination keeps its long form, so both ends still
  // fit an IPv6 header. Callers then choose the header layout by `src` alone.
  const IPAddr src = source.addr.Unmap().Is4() && destination.addr.Unmap().Is4() ? source.addr.Unmap() : source.addr;
  const IPAddr dst = src.Is4() ? destination.addr.Unmap() : destination.addr;
  return {src, dst};
}

// The 8-byte header at the front of `udp`, whose payload follows it.
void FillUDPHeader(std::span<uint8_t> udp, const Socksaddr& source, const Socksaddr& destination, const IPAddr& src,
                   const IPAddr& dst) {
  StoreU16(&udp[0], source.port);
  StoreU16(&udp[2], destination.port);
  StoreU16(&udp[4], static_cast<uint16_t>(udp.size()));
  // The sum below runs over this field as well, so it must hold zero first.
  StoreU16(&udp[6], 0);
  uint16_t c = ChecksumFold(ChecksumAdd(udp, PseudoHeaderSum(src, dst, kProtoUDP, static_cast<uint32_t>(udp.size()))));
  // A zero here would say "no checksum" over IPv4, so a computed zero goes out as 0xFFFF, which is
  // the same value in one's-complement arithmetic.
  StoreU16(&udp[6], c == 0 ? 0xFFFF : c);
}

}  // namespace

// The steady clock does not jump when the wall time is set. Its starting point is arbitrary, so
// only differences between two readings mean anything.
int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The ends are mixed in order, so swapping a and b generally gives another hash: look-ups must
// name the ends in the order used when storing.
size_t HashEnds(const IPAddr& a, uint16_t a_port, const IPAddr& b, uint16_t b_port) {
  // FNV-1a over both addresses' bytes and ports.
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](uint8_t byte) { h = (h ^ byte) * 1099511628211ULL; };
  for (uint8_t byte : a.As16()) mix(byte);
  for (uint8_t byte : b.As16()) mix(byte);
  for (uint16_t port : {a_port, b_port}) {
    mix(static_cast<uint8_t>(port));
    mix(static_cast<uint8_t>(port >> 8));
  }
  return static_cast<size_t>(h);
}

// The result is at most 0xFFFF and can be passed back in as `sum` to chain pieces. An odd last
// byte counts as the high half of a word, 01 02 03 giving 0x0102 + 0x0300 = 0x0402, so only the
// last piece of a chain may have an odd length.
uint32_t ChecksumAdd(std::span<const uint8_t> bytes, uint32_t sum) {
  // Words in the host's order with the carries folded back in: the
  // one's-complement sum does not depend on byte order (RFC 1071), so only
  // the folded result needs swapping on a little-endian host. Every byte of
  // a full-sized segment passes through here: the bulk goes as 32-bit words
  // into eight 64-bit sums, which the compiler turns into vector adds, where
  // one running sum with its carry checked after each add waits on the one
  // before.
  size_t n = bytes.size();
  const uint8_t* p = bytes.data();
  uint64_t lanes[8] = {};
  while (n >= 32) {
    uint32_t w[8];
    // Copied rather than read through a cast pointer, since `p` may have any alignment.
    std::memcpy(w, p, 32);
    for (int i = 0; i < 8; ++i) lanes[i] += w[i];
    p += 32;
    n -= 32;
  }
  uint64_t acc = 0;
  for (uint64_t lane : lanes) acc += lane;  // far from overflowing for anything smaller than terabytes
  auto add = [&acc](uint64_t v) {
    acc += v;
    // A sum smaller than what was just added has wrapped; the lost carry goes back in at the
    // bottom, as one's-complement addition wants.
    acc += acc < v ? 1 : 0;
  };
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    add(w);
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p, n);  // the last odd byte lands where a zero pad would follow it
  add(tail);
  // Each width is folded twice because the first fold can itself carry: 0xFFFFFFFF folds to
  // 0x1FFFE, and only then to 0xFFFF.
  acc = (acc & 0xFFFFFFFF) + (acc >> 32);
  acc = (acc & 0xFFFFFFFF) + (acc >> 32);
  acc = (acc & 0xFFFF) + (acc >> 16);
  acc = (acc & 0xFFFF) + (acc >> 16);
  uint16_t folded = static_cast<uint16_t>(acc);
  if constexpr (std::endian::native == std::endian::little) folded = static_cast<uint16_t>(folded << 8 | folded >> 8);
  uint64_t s = uint64_t{sum} + folded;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint32_t>(s);
}

uint16_t ChecksumFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The source alone decides the family, so the destination must be of the same one. The result may
// exceed 16 bits; ChecksumAdd and ChecksumFold take the carries in.
uint32_t PseudoHeaderSum(const IPAddr& source, const IPAddr& destination, uint8_t protocol, uint32_t length) {
  uint32_t sum = 0;
  if (source.Is4()) {
    auto s = source.As4();
    auto d = destination.As4();
    sum = ChecksumAdd(s, sum);
    sum = ChecksumAdd(d, sum);
    sum += protocol;
    sum += length;
  } else {
    sum = ChecksumAdd(source.As16(), sum);
    sum = ChecksumAdd(destination.As16(), sum);
    sum += length >> 16;
    sum += length & 0xFFFF;
    sum += protocol;
  }
  return sum;
}

std::optional<IPPacket> ParseIP(std::span<const uint8_t> packet, Malformed* why) {
  // Reset first, so a variable reused from an earlier failure does not keep its old reason after a
  // success.
  if (why) *why = Malformed::kNone;
  if (packet.empty()) return Fail(why, Malformed::kTruncated);
  switch (packet[0] >> 4) {
    case 4:
      return ParseIPv4(packet, why);
    case 6:
      return ParseIPv6(packet, why);
    default:
      return Fail(why, Malformed::kVersion);
  }
}

// The sum includes the stored checksum, so a right one folds to zero. It covers the whole payload,
// which makes the answer meaningless for a lone fragment of a larger datagram. Only ICMP over IPv4
// goes without the pseudo-header; ICMPv6 has one.
bool TransportChecksumOK(const IPPacket& p) {
  if (p.protocol == kProtoUDP && p.version == 4 && p.payload.size() >= 8 && LoadU16(&p.payload[6]) == 0) return true;
  uint32_t sum = 0;
  if (p.protocol != kProtoICMP) {
    sum = PseudoHeaderSum(p.source, p.destination, p.protocol, static_cast<uint32_t>(p.payload.size()));
  }
  return ChecksumFold(ChecksumAdd(p.payload, sum)) == 0;
}

namespace {

// One's-complement sum of 16-bit big-endian words, for small fields.
uint32_t SumWords(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  return s;
}

// The checksum field at `field` after words summing to `removed` were
// replaced by words summing to `added`: HC' = ~(~HC + ~m + m').
void AdjustChecksum(uint8_t* field, uint32_t removed, uint32_t added) {
  // Example: field 0x1234, removed 0x0A00, added 0x0B00. 0xEDCB + 0xF5FF + 0x0B00 = 0x1EECA, which
  // folds to 0xEECB and is stored inverted as 0x1134: the checksum falls by what the words gained.
  uint64_t s = static_cast<uint16_t>(~LoadU16(field));
  while (removed >> 16) removed = (removed & 0xFFFF) + (removed >> 16);
  s += static_cast<uint16_t>(~removed);
  s += added;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  StoreU16(field, static_cast<uint16_t>(~s));
}

}  // namespace

// Lengths are not checked here: the payload must reach past the TCP checksum at offsets 16 and 17.
// Afterwards `p.source` and `p.destination` still hold the old addresses, while the spans in `p`
// show the new bytes.
void RewriteTCPEnds(std::span<uint8_t> packet, const IPPacket& p, const IPAddr& source, uint16_t source_port,
                    const IPAddr& destination, uint16_t destination_port) {
  uint8_t* ip = packet.data();
  // The payload's distance from the packet's start gives a writable pointer to the TCP header,
  // past any IP options or extension headers.
  uint8_t* tcp = packet.data() + (p.payload.data() - packet.data());
  const size_t addr_len = p.version == 4 ? 4 : 16;
  uint8_t* src = ip + (p.version == 4 ? 12 : 8);
  uint8_t* dst = ip + (p.version == 4 ? 16 : 24);
  // Must be summed before PutAddr overwrites the old bytes.
  const uint32_t old_addrs = SumWords(src, addr_len) + SumWords(dst, addr_len);
  PutAddr(src, source);
  PutAddr(dst, destination);
  const uint32_t new_addrs = SumWords(src, addr_len) + SumWords(dst, addr_len);
  if (p.version == 4) AdjustChecksum(ip + 10, old_addrs, new_addrs);
  const uint32_t old_ports = SumWords(tcp, 4);
  StoreU16(tcp, source_port);
  StoreU16(tcp + 2, destination_port);
  // The addresses count here too because TCP's pseudo-header includes them; its protocol and
  // length do not change and need no adjustment.
  AdjustChecksum(tcp + 16, old_addrs + old_ports, new_addrs + SumWords(tcp, 4));
}

std::optional<UDPHeader> ParseUDP(std::span<const uint8_t> segment) {
  if (segment.size() < 8) return std::nullopt;
  size_t len = LoadU16(&segment[4]);
  // The UDP length includes its own 8 bytes, so anything less is refused and len - 8 cannot wrap.
  // Bytes past `len` are left out of the payload.
  if (len < 8 || len > segment.size()) return std::nullopt;
  UDPHeader h;
  h.source_port = LoadU16(&segment[0]);
  h.destination_port = LoadU16(&segment[2]);
  h.payload = segment.subspan(8, len - 8);
  return h;
}

size_t FillIPHeader(uint8_t* out, const IPAddr& source, const IPAddr& destination, uint8_t protocol,
                    size_t transport_len, uint16_t ip_id) {
  // `ip_id` matters only for IPv4, as the plain IPv6 header has no identification field. `out`
  // needs room for 20 or 40 bytes.
  if (source.Is4()) {
    FillIPv4Header(out, kIPv4Header + transport_len, ip_id, 0, protocol, source, destination);
    return kIPv4Header;
  }
  FillIPv6Header(out, transport_len, protocol, source, destination);
  return kIPv6Header;
}

std::vector<uint8_t> BuildIP(const IPAddr& source, const IPAddr& destination, uint8_t protocol,
                             std::span<const uint8_t> transport, uint16_t ip_id) {
  std::vector<uint8_t> out;
  if (source.Is4()) {
    out.resize(kIPv4Header + transport.size());
    FillIPv4Header(out.data(), out.size(), ip_id, 0, protocol, source, destination);
    std::memcpy(out.data() + kIPv4Header, transport.data(), transport.size());
  } else {
    out.resize(kIPv6Header + transport.size());
    FillIPv6Header(out.data(), transport.size(), protocol, source, destination);
    std::memcpy(out.data() + kIPv6Header, transport.data(), transport.size());
  }
  return out;
}

std::vector<std::vector<uint8_t>> BuildUDP(const Socksaddr& source, const Socksaddr& destination,
                                           std::span<const uint8_t> payload, uint32_t mtu, uint16_t ip_id) {
  std::vector<std::vector<uint8_t>> out;
  // Above 65487 bytes the result is empty. The IPv6 header's size is used for both families, so an
  // IPv4 packet stays within its 16-bit total length as well.
  if (payload.size() > 65535 - 8 - kIPv6Header) return out;
  const auto [src, dst] = UDPEnds(source, destination);
  std::vector<uint8_t> udp(8 + payload.size());
  std::memcpy(udp.data() + 8, payload.data(), payload.size());
  FillUDPHeader(udp, source, destination, src, dst);

  const size_t header = src.Is4() ? kIPv4Header : kIPv6Header;
  // The second test keeps `step` at 8 or more; with a step of 0 the loop below would never
  // advance. A datagram under so small an mtu goes out as one packet.
  if (header + udp.size() <= mtu || mtu < header + kFragmentHeader + 8) {
    out.push_back(BuildIP(src, dst, kProtoUDP, udp, ip_id));
    return out;
  }
  // Fragments carry multiples of 8 bytes, all but the last.
  const size_t room = src.Is4() ? mtu - kIPv4Header : mtu - kIPv6Header - kFragmentHeader;
  // For an mtu of 1500, IPv4 has room for 1480 bytes and uses them all, while IPv6 has room for
  // 1452 and uses 1448.
  const size_t step = room / 8 * 8;
  // The UDP header is the start of `udp`, so only the first fragment carries it, with a checksum
  // over the whole datagram.
  for (size_t off = 0; off < udp.size(); off += step) {
    size_t n = std::min(step, udp.size() - off);
    bool more = off + n < udp.size();
    std::vector<uint8_t> frag;
    if (src.Is4()) {
      frag.resize(kIPv4Header + n);
      uint16_t fo = static_cast<uint16_t>((off / 8) | (more ? 0x2000 : 0));
      FillIPv4Header(frag.data(), frag.size(), ip_id, fo, kProtoUDP, src, dst);
      std::memcpy(frag.data() + kIPv4Header, udp.data() + off, n);
    } else {
      frag.resize(kIPv6Header + kFragmentHeader + n);
      FillIPv6Header(frag.data(), kFragmentHeader + n, 44, src, dst);
      uint8_t* fh = frag.data() + kIPv6Header;
      fh[0] = kProtoUDP;
      fh[1] = 0;
      // `off` is a multiple of 8, which leaves the low bits free for the flag: 1448 with more to
      // come is stored as 0x05A9.
      StoreU16(fh + 2, static_cast<uint16_t>(off | (more ? 1 : 0)));
      StoreU32(fh + 4, ip_id);
      std::memcpy(fh + kFragmentHeader, udp.data() + off, n);
    }
    out.push_back(std::move(frag));
  }
  return out;
}

bool BuildUDPInPlace(tarvo::PacketBuffer& datagram, const Socksaddr& source, const Socksaddr& destination,
                     uint32_t mtu, uint16_t ip_id) {
  const auto [src, dst] = UDPEnds(source, destination);
  const size_t header = src.Is4() ? kIPv4Header : kIPv6Header;
  const size_t total = header + 8 + datagram.size();
  // Every refusal comes before the first ExtendHeader, which is what keeps the buffer unchanged on
  // false.
  if (total > mtu || total > 65535 || datagram.Headroom() < header + 8) return false;
  // The inner header goes first: FillUDPHeader takes the UDP length and checksum from the buffer
  // as it stands, so the IP header must not be there yet.
  datagram.ExtendHeader(8);
  FillUDPHeader(datagram.Bytes(), source, destination, src, dst);
  uint8_t* ip = datagram.ExtendHeader(header).data();
  if (src.Is4()) {
    FillIPv4Header(ip, total, ip_id, 0, kProtoUDP, src, dst);
  } else {
    FillIPv6Header(ip, total - header, kProtoUDP, src, dst);
  }
  return true;
}

std::optional<std::vector<uint8_t>> BuildPortUnreachable(const IPPacket& original) {
  if (original.fragment && original.fragment_offset != 0) return std::nullopt;
  // Of ICMP messages over IPv4 only an echo request (type 8) gets an answer. ICMPv6 sets its
  // errors apart as the types below 128, so the next test needs just the range.
  if (original.protocol == kProtoICMP && !original.payload.empty() && original.payload[0] != 8) return std::nullopt;
  if (original.protocol == kProtoICMPv6 && !original.payload.empty() && original.payload[0] < 128)
    return std::nullopt;
  const bool v4 = original.version == 4;
  // RFC 1812 and RFC 4443: quote as much as fits the smallest MTU.
  const size_t limit = v4 ? 576 - kIPv4Header - 8 : 1280 - kIPv6Header - 8;
  const size_t whole = original.header.size() + original.payload.size();
  // At most 548 bytes for IPv4 and 1232 for IPv6, so the finished answer stays within 576 or 1280
  // bytes.
  const size_t quote = std::min(limit, whole);
  std::vector<uint8_t> icmp(8 + quote);
  icmp[0] = v4 ? 3 : 1;
  icmp[1] = v4 ? 3 : 4;
  // Header and payload are separate spans, hence two copies. Long IPv6 extension headers can use
  // up the whole quote, and then no payload is copied.
  std::memcpy(icmp.data() + 8, original.header.data(), std::min(quote, original.header.size()));
  if (quote > original.header.size()) {
    std::memcpy(icmp.data() + 8 + original.header.size(), original.payload.data(), quote - original.header.size());
  }
  uint32_t sum = v4 ? 0
                    : PseudoHeaderSum(original.destination, original.source, kProtoICMPv6,
                                      static_cast<uint32_t>(icmp.size()));
  StoreU16(&icmp[2], ChecksumFold(ChecksumAdd(icmp, sum)));
  return BuildIP(original.destination, original.source, v4 ? kProtoICMP : kProtoICMPv6, icmp, 0);
}

std::optional<uint16_t> EchoRequestID(const IPPacket& p) {
  // A fragment does not hold the whole message. The 8-byte minimum also lets BuildEchoReply write
  // the type and checksum without checks of its own.
  if (p.fragment || p.payload.size() < 8) return std::nullopt;
  if ((p.version == 4 && p.protocol == kProtoICMP && p.payload[0] == 8 && p.payload[1] == 0) ||
      (p.version == 6 && p.protocol == kProtoICMPv6 && p.payload[0] == 128 && p.payload[1] == 0)) {
    return LoadU16(&p.payload[4]);
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> BuildEchoReply(const IPPacket& request) {
  if (!EchoRequestID(request)) return std::nullopt;
  // The whole message is copied, so identifier, sequence number and data go back as they came;
  // only the type and checksum change.
  std::vector<uint8_t> icmp(request.payload.begin(), request.payload.end());
  const bool v4 = request.version == 4;
  icmp[0] = v4 ? 0 : 129;
  icmp[2] = icmp[3] = 0;
  uint32_t sum = v4 ? 0
                    : PseudoHeaderSum(request.destination, request.source, kProtoICMPv6,
                                      static_cast<uint32_t>(icmp.size()));
  StoreU16(&icmp[2], ChecksumFold(ChecksumAdd(icmp, sum)));
  return BuildIP(request.destination, request.source, v4 ? kProtoICMP : kProtoICMPv6, icmp, 0);
}

// Age counts from a datagram's first fragment, and later ones do not extend it. Only Add calls
// this, so Pending() may count overdue datagrams until the next fragment arrives.
void Reassembler::Expire(int64_t now_ms) {
  std::erase_if(pending_, [&](const Datagram& d) { return now_ms - d.started_ms >= timeout_ms_; });
}

// Checks a fragment against its datagram's known end and held ranges before storing any of its
// bytes. A fragment failing the size checks is dropped alone; one that contradicts the pieces
// already held takes the whole datagram with it.
std::optional<std::vector<uint8_t>> Reassembler::Add(const IPPacket& f, int64_t now_ms, bool* dropped) {
  *dropped = false;
  Expire(now_ms);
  const uint32_t begin = f.fragment_offset;
  const uint32_t end = begin + static_cast<uint32_t>(f.payload.size());
  // An IPv4 total length includes the header, leaving 65535 - 20 = 65515 bytes for the pieces; the
  // IPv6 length field does not count it.
  const uint32_t limit = f.version == 4 ? kMaxDatagram - static_cast<uint32_t>(kIPv4Header) : kMaxDatagram;
  // Every fragment but the last carries a multiple of 8 bytes.
  if (end > limit || (f.more_fragments && (f.payload.size() % 8 != 0 || f.payload.empty()))) {
    *dropped = true;
    return std::nullopt;
  }
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Datagram& d) {
    return d.version == f.version && d.id == f.fragment_id && d.protocol == f.protocol && d.source == f.source &&
           d.destination == f.destination;
  });
  if (it == pending_.end()) {
    // When the table is full, the newcomer is refused and datagrams already in progress keep their
    // places.
    if (pending_.size() >= kMaxPending) {
      *dropped = true;
      return std::nullopt;
    }
    pending_.push_back(
        Datagram{f.version, f.source, f.destination, f.protocol, f.fragment_id, now_ms, {}, {}, 0});
    it = pending_.end() - 1;
  }
  Datagram& d = *it;
  // Erasing destroys the datagram behind `d`, `ranges` and `it`, so callers return at once.
  auto drop = [&] {
    pending_.erase(it);
    *dropped = true;
    return std::nullopt;
  };
  auto& ranges = d.ranges;
  if (!f.more_fragments) {
    // A total of 0 means the end is still unknown. Once known, another last fragment has to give
    // the same end.
    if (d.total != 0 && d.total != end) return drop();
    // Bytes already in past the end could never be part of the datagram.
    if (!ranges.empty() && std::prev(ranges.end())->second > end) return drop();
    d.total = end;
  }
  if (d.total != 0 && end > d.total) return drop();
  // Overlaps are an attack on whatever inspects the pieces: give the datagram up.
  auto next = ranges.lower_bound(begin);
  // Held ranges never overlap, so checking the two neighbours is enough. With [0,1480) and
  // [2960,3000) held, [1480,2960) fits between them and all three join below; a second [0,1480)
  // counts as an overlap.
  if (next != ranges.end() && next->first < end) return drop();
  auto prev = next == ranges.begin() ? ranges.end() : std::prev(next);
  if (prev != ranges.end() && prev->second > begin) return drop();
  const size_t header = d.version == 4 ? kIPv4Header : kIPv6Header;
  if (begin < end) {  // an empty last fragment brings only the total
    // Grows to the furthest piece so far. Gaps stay zero until filled, and the space in front lets
    // the header be written later without moving data.
    if (d.packet.size() < header + end) d.packet.resize(header + end);
    std::memcpy(d.packet.data() + header + begin, f.payload.data(), f.payload.size());
    // Join the new range to the ones it touches.
    if (prev != ranges.end() && prev->second == begin) {
      prev->second = end;
    } else {
      // Inserting into a map leaves its iterators valid, so `next` can still be used for the join
      // below.
      prev = ranges.emplace_hint(next, begin, end);
    }
    if (next != ranges.end() && next->first == end) {
      prev->second = next->second;
      ranges.erase(next);
    }
  }
  if (d.total == 0 || ranges.size() != 1 || ranges.begin()->first != 0 || ranges.begin()->second != d.total) {
    return std::nullopt;
  }
  // The buffer is moved out because the entry is about to go, and the erase waits until
  // FillIPHeader has read the addresses from `d`. The transport checksum is left as it arrived.
  std::vector<uint8_t> whole = std::move(d.packet);
  whole.resize(header + d.total);
  FillIPHeader(whole.data(), d.source, d.destination, d.protocol, d.total, static_cast<uint16_t>(d.id));
  pending_.erase(it);
  return whole;
}

}  // namespace corvane::tun
