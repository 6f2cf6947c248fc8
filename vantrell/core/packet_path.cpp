/*
 * Turns one IP packet into an accept flag and a mark. The bytes are parsed into a Parsed, inbound
 * packets only feed the DNS snooper, and outbound ones go to the TCP or UDP handler. Each handler
 * tries its exits that need no owner first, then asks the Core for a Decision, which Apply turns
 * into a verdict. Flows, remembered decisions and the list of expiring marks live in the Core, so
 * one packet's outcome shapes how later ones are handled.
 */
#include "vantrell/core/packet_path.h"

namespace vantrell {
namespace {

// Ports are in host order. tcp_flags is set for TCP only, and payload for UDP only; it points into
// the caller's packet buffer and must not outlive it.
struct Parsed {
  bool v6 = false;
  uint8_t proto = 0;
  Address src, dst;
  uint16_t sport = 0, dport = 0;
  uint8_t tcp_flags = 0;
  const uint8_t* payload = nullptr;
  size_t payload_len = 0;
};

inline uint16_t ReadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

// Needs p->proto set by the caller. Any protocol but TCP and UDP fails here, which ends as an
// accepted packet without a mark.
bool ParseTransport(const uint8_t* l4, size_t l4_len, Parsed* p) {
  if (p->proto == 6) {
    if (l4_len < 20) return false;
    p->tcp_flags = l4[13];
  } else if (p->proto == 17) {
    if (l4_len < 8) return false;
    size_t udp_len = ReadBe16(l4 + 4);
    p->payload = l4 + 8;
    // The UDP length includes its 8-byte header and may disagree with the bytes present: a field
    // of 20 with 15 bytes here gives min(12, 7) = 7. A field below 8 gives 0 instead of wrapping.
    p->payload_len = udp_len >= 8 ? std::min(udp_len - 8, l4_len - 8) : 0;
  } else {
    return false;
  }
  p->sport = ReadBe16(l4);
  p->dport = ReadBe16(l4 + 2);
  return true;
}

bool Parse(const uint8_t* d, size_t len, Parsed* p) {
  if (len < 1) return false;
  if ((d[0] >> 4) == 4) {
    // The header length is counted in 32-bit words: 0x45 gives 5 * 4 = 20. The check below keeps
    // len - ihl from wrapping.
    size_t ihl = static_cast<size_t>(d[0] & 0x0f) * 4;
    if (len < 20 || ihl < 20 || ihl > len) return false;
    p->proto = d[9];
    uint32_t a;
    std::memcpy(&a, d + 12, 4);
    p->src = Address::V4(a);
    std::memcpy(&a, d + 16, 4);
    p->dst = Address::V4(a);
    return ParseTransport(d + ihl, len - ihl, p);
  }
  if ((d[0] >> 4) == 6) {
    if (len < 40) return false;
    p->v6 = true;
    p->proto = d[6];
    p->src = Address::V6(d + 8);
    p->dst = Address::V6(d + 24);
    return ParseTransport(d + 40, len - 40, p);
  }
  return false;
}

// Matches ff00::/8, fe80::/10, fec0::/10 and the unspecified address. The mask keeps the top two
// bits, so 0xbf still counts as 0x80. ::1 is not matched and goes on to the rules.
bool SpecialV6Destination(const Address& d) {
  static const uint8_t kZero[16] = {};
  return d.bytes[0] == 0xff || (d.bytes[0] == 0xfe && (d.bytes[1] & 0xc0) == 0x80) ||
         (d.bytes[0] == 0xfe && (d.bytes[1] & 0xc0) == 0xc0) || std::memcmp(d.bytes, kZero, 16) == 0;
}

PacketVerdict Apply(Core& core, const Parsed& p, const Decision& d, bool is_udp) {
  switch (d.action) {
    case kActionDirect:
      if (is_udp && d.cacheable) {
        const uint64_t now = NowMs();
        // The time is cut to 32 bits, and the cache copes with the wrap: stored at 0xfffff000 and
        // asked at 0x100 is 4352 ms later, still within its 5000.
        core.decisions.Store(p.dst, p.sport, p.dport, static_cast<uint32_t>(now));
      }
      // A TCP connection without an owner is the kernel's own (a network
      // file system, iSCSI): asking again at each of its packets would cost
      // every packet the owner retries. A UDP DIRECT that is not worth
      // remembering is asked again at its next packet.
      return PacketVerdict{true, !is_udp || d.cacheable ? kDirectMark : 0};
    case kActionBlock:
      return PacketVerdict{false, 0};
    case kActionProxy:
      // The flow is recorded before the verdict is returned, so it exists by the time the packet
      // moves on.
      core.flows.Add(FlowKey{p.sport, is_udp, p.v6}, p.src, p.dst, p.dport, d.proxy_config_id, d.pid,
                     d.rule_id, NowMs());
      if (!is_udp && !p.v6 && p.src.bytes[0] == 127 && p.dst.bytes[0] == 127) {
        LogMessage("[PACKET] Loopback redirect: 127.x.x.x:%d -> 127.x.x.x:%d (relay port %d)", p.sport,
                   p.dport, kTcpRelayPort);
      }
      return PacketVerdict{true, kProxyMark};
    default:
      return PacketVerdict{};
  }
}

PacketVerdict HandleTcp(Core& core, const Parsed& p) {
  // Comes before the rules: a rule matching this socket's owner would otherwise send the
  // connection to the proxy through the proxy.
  if (!p.v6 && core.proxies.IsProxyEndpoint(p.dst.v4(), p.dport)) return PacketVerdict{true, kDirectMark};
  // SYN with ACK (0x12) answers an opening, so only a SYN without ACK counts.
  const bool opening = (p.tcp_flags & kSyn) && !(p.tcp_flags & kAck);
  if (opening) {
    // A new SYN means the port is being reused. What was kept for its previous connection has to
    // go before DecideTcp runs.
    if (!p.v6) core.owners.CacheForget(p.src.v4(), p.sport, false);
    core.flows.ForgetTcpPort(p.sport, p.v6, kTcpRelayPort);
  }
  // The end of a connection nobody decided needs no decision.
  if (p.tcp_flags & (kFin | kRst)) return PacketVerdict{};
  // A callback forces a decision even with no rule enabled, since the report needs the owner.
  const bool callback = core.frame.connection_callback.load() != nullptr;
  if (!core.rules.any_rule_enabled() && !callback) return PacketVerdict{true, kDirectMark};
  if (p.v6 && SpecialV6Destination(p.dst)) return PacketVerdict{true, kDirectMark};
  Decision d = core.DecideTcp(p.src, p.sport, p.dst, p.dport);
  // Changed before the report, so that the reported route agrees with the verdict.
  if (d.action == kActionProxy && Core::TcpExempt(p.dst, d.localhost_via_proxy)) d.action = kActionDirect;
  if (callback && opening && d.pid != 0) core.Report(false, d, p.dst, p.dport, p.sport);
  return Apply(core, p, d, false);
}

PacketVerdict DecideUdpPacket(Core& core, const Parsed& p) {
  // A new destination of a socket whose flow is proxied: the same flow.
  if (core.flows.TrackUdpFlow(p.sport, p.v6, p.dst, p.dport, NowMs())) return PacketVerdict{true, kProxyMark};
  const bool callback = core.frame.connection_callback.load() != nullptr;
  if (p.v6 && SpecialV6Destination(p.dst)) return PacketVerdict{true, kDirectMark};
  if (!core.rules.any_rule_enabled() && !callback) return PacketVerdict{true, kDirectMark};
  // A hit skips both the owner lookup and the report.
  if (core.decisions.Cached(p.dst, p.sport, p.dport, static_cast<uint32_t>(NowMs()))) {
    return PacketVerdict{true, kDirectMark};
  }
  Decision d = core.DecideUdp(p.src, p.sport, p.dst, p.dport);
  if (callback && d.pid != 0) core.Report(true, d, p.dst, p.dport, p.sport);
  return Apply(core, p, d, true);
}

PacketVerdict HandleUdp(Core& core, const Parsed& p) {
  if (!p.v6 && (core.proxies.IsUdpRelayEndpoint(p.dst.v4(), p.dport) ||
                core.proxies.IsUdpRelayEndpoint(p.src.v4(), p.sport))) {
    // Returns before the push below, so this mark is not queued to expire.
    return PacketVerdict{true, kDirectMark};
  }
  PacketVerdict v = DecideUdpPacket(core, p);
  // A UDP DIRECT holds for 5 s: then the port is decided again, as its owner
  // or the rules may have changed.
  if (v.mark == kDirectMark)
    core.udp_direct_marks.Push(DirectMark{p.src, p.dst, p.sport, p.dport, NowMs() + 5000});
  return v;
}

}  // namespace

void NoteVerdictFailure(Core& core, unsigned long error, const uint8_t* data, size_t len, bool inbound) {
  const long count = core.send_failures.fetch_add(1) + 1;
  // Failures 1 to 10 are logged, then 500, 1000 and so on.
  if (count > 10 && count % 500 != 0) return;
  // Reads the header itself instead of calling Parse, so that packets Parse rejects still get a
  // line, with "?" for what is unknown.
  const int version = len >= 1 ? data[0] >> 4 : 0;
  const char* family = version == 4 ? "IPv4" : version == 6 ? "IPv6" : "?";
  uint8_t proto = 0;
  size_t l4 = 0;
  bool loopback = false;
  if (version == 4 && len >= 20) {
    proto = data[9];
    l4 = static_cast<size_t>(data[0] & 0x0f) * 4;
    loopback = data[12] == 127 && data[16] == 127;
  } else if (version == 6 && len >= 40) {
    static const uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    proto = data[6];
    l4 = 40;
    loopback = std::memcmp(data + 8, kLoop, 16) == 0 && std::memcmp(data + 24, kLoop, 16) == 0;
  }
  const char* transport = proto == 6 ? "TCP" : proto == 17 ? "UDP" : "?";
  const char* flag = "";
  // The flags are byte 13 of the TCP header, so a 20-byte IP header needs at least 34 bytes.
  if (proto == 6 && l4 >= 20 && len >= l4 + 14) {
    const uint8_t flags = data[l4 + 13];
    // The first match wins: SYN, then FIN, then RST; 0x11 (FIN and ACK) prints FIN.
    flag = (flags & kSyn) ? " SYN" : (flags & kFin) ? " FIN" : (flags & kRst) ? " RST" : "";
  }
  LogMessage("WinDivertSend failed (error %lu, %ld total): %s %s %u bytes%s%s%s", error, count, family,
             transport, static_cast<unsigned>(len), inbound ? " inbound" : " outbound",
             loopback ? " loopback" : "", flag);
}

PacketVerdict HandlePacket(Core& core, const uint8_t* data, size_t len, bool inbound) {
  Parsed p;
  if (!Parse(data, len, &p)) return PacketVerdict{};
  if (inbound) {
    if (p.proto == 17 && p.sport == 53 && p.payload_len >= 1)
      core.dns.Snoop(p.payload, p.payload_len, NowMs());
    return PacketVerdict{};
  }
  // Parse lets only TCP and UDP through, so anything else here is UDP.
  return p.proto == 6 ? HandleTcp(core, p) : HandleUdp(core, p);
}

}  // namespace vantrell
