// Fragments as the adapter hands them over, built from six-byte records and
// parsed back before they reach one reassembler whose clock moves with the
// input. Each record:
//   byte 0: bit 0 IPv6, bit 1 more fragments, bits 2-3 the source (of four),
//           bits 4-5 the identifier (of four), bits 6-7 how far the clock
//           moves first (0, 100 ms, 3 s, 10 s);
//   bytes 1-2: the offset in units of 8 bytes (13 bits);
//   bytes 3-4: the length of the piece;
//   byte 5: bit 0 TCP instead of UDP.
// A piece's bytes are a function of its datagram and of where they lie in it,
// so a whole packet shows whether each byte came out at its place. The
// reassembler must never hold more than its datagrams; what it returns must
// parse as one packet of the pieces' family, ends and protocol, as long as
// the last piece it took said, with every byte right.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "engine/common/tun/packet.h"

namespace {

using namespace corvane;
using namespace corvane::tun;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

uint8_t PatternByte(uint32_t datagram, uint32_t at) {
  return static_cast<uint8_t>(datagram * 151 + at * 7 + (at >> 8) * 13 + 1);
}

struct Record {
  bool v6, more, tcp;
  uint32_t source, id, offset, length;
};

IPAddr Source(const Record& r) {
  const char* v4[] = {"198.18.0.2", "198.18.0.3", "198.18.0.4", "198.18.0.5"};
  const char* v6[] = {"fd00::2", "fd00::3", "fd00::4", "fd00::5"};
  return *IPAddr::Parse(r.v6 ? v6[r.source] : v4[r.source]);
}
IPAddr Destination(const Record& r) { return *IPAddr::Parse(r.v6 ? "2001:db8::1" : "192.0.2.1"); }

// A key for the pattern: the same for every piece of one datagram.
uint32_t DatagramKey(bool v6, uint32_t source, uint32_t id, bool tcp) {
  return (v6 ? 1u : 0u) | source << 1 | id << 3 | (tcp ? 1u : 0u) << 5;
}

std::vector<uint8_t> Fragment(const Record& r) {
  std::vector<uint8_t> body(r.length);
  const uint32_t key = DatagramKey(r.v6, r.source, r.id, r.tcp);
  for (uint32_t i = 0; i < r.length; ++i) body[i] = PatternByte(key, r.offset + i);
  const uint8_t protocol = r.tcp ? kProtoTCP : kProtoUDP;
  const uint16_t id = static_cast<uint16_t>(r.id + 100);
  if (!r.v6) {
    auto packet = BuildIP(Source(r), Destination(r), protocol, body, id);
    StoreU16(&packet[6], static_cast<uint16_t>(r.offset / 8 | (r.more ? 0x2000 : 0)));
    packet[10] = packet[11] = 0;
    StoreU16(&packet[10], ChecksumFold(ChecksumAdd({packet.data(), 20})));
    return packet;
  }
  std::vector<uint8_t> with_header(8 + body.size());
  with_header[0] = protocol;
  StoreU16(&with_header[2], static_cast<uint16_t>(r.offset | (r.more ? 1 : 0)));
  StoreU32(&with_header[4], id);
  std::copy(body.begin(), body.end(), with_header.begin() + 8);
  return BuildIP(Source(r), Destination(r), 44, with_header, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reassembler reassembler;
  int64_t now = 1'000'000;
  // By datagram: the end the last piece it took gave.
  std::map<uint32_t, uint32_t> totals;
  for (size_t at = 0; at + 6 <= size; at += 6) {
    const uint8_t* b = data + at;
    Record r;
    r.v6 = b[0] & 1;
    r.more = b[0] & 2;
    r.source = (b[0] >> 2) & 3;
    r.id = (b[0] >> 4) & 3;
    const int64_t steps[] = {0, 100, 3000, 10000};
    now += steps[b[0] >> 6];
    r.offset = (LoadU16(b + 1) & 0x1FFF) * 8;
    r.length = LoadU16(b + 3);
    r.tcp = b[5] & 1;
    // What one packet can carry.
    const uint32_t room = r.v6 ? 65535 - 8 : 65535 - 20;
    if (r.length > room) r.length = room;

    const auto packet = Fragment(r);
    Malformed why;
    auto p = ParseIP(packet, &why);
    Check(p.has_value());
    if (!p->fragment) continue;  // a lone whole piece is a packet of its own
    Check(p->fragment_offset == r.offset && p->more_fragments == r.more && p->payload.size() == r.length);
    bool dropped = false;
    auto whole = reassembler.Add(*p, now, &dropped);
    Check(reassembler.Pending() <= Reassembler::kMaxPending);
    const uint32_t key = DatagramKey(r.v6, r.source, r.id, r.tcp);
    if (!r.more && !dropped) totals[key] = r.offset + r.length;
    if (!whole) continue;
    Check(!dropped);
    auto q = ParseIP(*whole, &why);
    Check(q.has_value());
    Check(!q->fragment && q->version == p->version && q->protocol == p->protocol);
    Check(q->source == p->source && q->destination == p->destination);
    Check(q->header.size() + q->payload.size() == whole->size());
    Check(totals.count(key) && q->payload.size() == totals[key]);
    for (uint32_t i = 0; i < q->payload.size(); ++i) Check(q->payload[i] == PatternByte(key, i));
  }
  return 0;
}
