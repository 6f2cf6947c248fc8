// One packet as the adapter hands it over, through the IP, TCP, UDP and ICMP
// parsers and the answers built from it. The first byte asks for fix-ups,
// so that mutations reach past the checksums: bit 0 fills in the IPv4 header
// checksum, bit 1 the transport checksum. Whatever parses must lie within
// the input; a filled-in checksum must check; rewriting a TCP packet's ends
// must keep its checksum right or wrong as it was; an echo reply or an
// unreachable answer must parse, check and stay within the minimum MTU.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/common/tun/packet.h"

namespace {

using namespace corvane;
using namespace corvane::tun;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Where the transport checksum lies in a payload; 0 for none.
size_t ChecksumField(const IPPacket& p) {
  switch (p.protocol) {
    case kProtoTCP:
      return 16;
    case kProtoUDP:
      return 6;
    case kProtoICMP:
    case kProtoICMPv6:
      return 2;
    default:
      return 0;
  }
}

void FillTransportChecksum(std::vector<uint8_t>& packet, const IPPacket& p) {
  const size_t field = ChecksumField(p);
  if (field == 0 || p.payload.size() < field + 2) return;
  uint8_t* t = packet.data() + (p.payload.data() - packet.data());
  t[field] = t[field + 1] = 0;
  uint32_t sum = 0;
  if (p.protocol != kProtoICMP) {
    sum = PseudoHeaderSum(p.source, p.destination, p.protocol, static_cast<uint32_t>(p.payload.size()));
  }
  uint16_t c = ChecksumFold(ChecksumAdd(p.payload, sum));
  if (p.protocol == kProtoUDP && c == 0) c = 0xFFFF;
  StoreU16(t + field, c);
}

// An answer the stack writes to the adapter: whole, right and within `limit`.
void CheckAnswer(const std::vector<uint8_t>& answer, const IPPacket& to, size_t limit) {
  Check(answer.size() <= limit);
  Malformed why;
  auto a = ParseIP(answer, &why);
  Check(a.has_value());
  Check(a->header.size() + a->payload.size() == answer.size());
  Check(a->version == to.version && a->source == to.destination && a->destination == to.source);
  Check(TransportChecksumOK(*a));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> packet(data + 1, data + size);
  if ((mode & 1) && packet.size() >= 20 && (packet[0] >> 4) == 4) {
    const size_t ihl = static_cast<size_t>(packet[0] & 0x0F) * 4;
    if (ihl >= 20 && ihl <= packet.size()) {
      packet[10] = packet[11] = 0;
      StoreU16(&packet[10], ChecksumFold(ChecksumAdd({packet.data(), ihl})));
    }
  }
  Malformed why;
  auto parsed = ParseIP(packet, &why);
  if (!parsed) {
    Check(why != Malformed::kNone);
    return 0;
  }
  const IPPacket& p = *parsed;
  Check(p.version == 4 || p.version == 6);
  Check(p.header.data() == packet.data());
  Check(p.payload.data() == p.header.data() + p.header.size());
  Check(p.header.size() + p.payload.size() <= packet.size());
  if (p.fragment) Check(p.more_fragments || p.fragment_offset != 0);

  if (mode & 2) {
    FillTransportChecksum(packet, p);
    if (ChecksumField(p) != 0 && p.payload.size() >= ChecksumField(p) + 2) Check(TransportChecksumOK(p));
  }
  const bool checksum_ok = TransportChecksumOK(p);

  if (p.protocol == kProtoUDP) {
    if (auto udp = ParseUDP(p.payload)) {
      Check(udp->payload.data() == p.payload.data() + 8);
      Check(udp->payload.size() + 8 <= p.payload.size());
    }
  }
  if (p.protocol == kProtoTCP && p.payload.size() >= 20) {
    // The NAT's rewrite, to ends of the packet's own family.
    std::vector<uint8_t> copy = packet;
    Malformed again_why;
    auto q = ParseIP(copy, &again_why);
    Check(q.has_value());
    const IPAddr src = *IPAddr::Parse(p.version == 4 ? "198.18.0.2" : "fd00::2");
    const IPAddr dst = *IPAddr::Parse(p.version == 4 ? "198.18.0.1" : "fd00::1");
    RewriteTCPEnds(copy, *q, src, 1024, dst, 7890);
    auto r = ParseIP(copy, &again_why);
    Check(r.has_value());
    Check(r->source == src && r->destination == dst);
    Check(LoadU16(&r->payload[0]) == 1024 && LoadU16(&r->payload[2]) == 7890);
    Check(TransportChecksumOK(*r) == checksum_ok);
  }
  if (auto id = EchoRequestID(p)) {
    Check(*id == LoadU16(&p.payload[4]));
    auto reply = BuildEchoReply(p);
    Check(reply.has_value());
    CheckAnswer(*reply, p, 65535 + 40);
  }
  if (auto unreachable = BuildPortUnreachable(p)) {
    CheckAnswer(*unreachable, p, p.version == 4 ? 576 : 1280);
  }
  return 0;
}
