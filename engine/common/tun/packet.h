#pragma once
// IP packets as the user-space stack reads and writes them: headers checked
// and taken apart without copies, and the packets it answers with built
// whole, checksums included.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/packet_buffer.h"
#include "engine/common/netaddr.h"

namespace corvane::tun {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

// Fields in network byte order; callers check the length first.
inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
inline void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreU32(uint8_t* p, uint32_t v) {
  StoreU16(p, static_cast<uint16_t>(v >> 16));
  StoreU16(p + 2, static_cast<uint16_t>(v));
}

// The monotonic clock in milliseconds, for the stack's time-outs.
int64_t MonotonicMs();

// A hash of a flow's two ends, for the stack's flow tables.
size_t HashEnds(const IPAddr& a, uint16_t a_port, const IPAddr& b, uint16_t b_port);

// One IP packet, its payload pointing into the caller's buffer.
struct IPPacket {
  int version = 0;
  IPAddr source;
  IPAddr destination;
  uint8_t protocol = 0;  // the upper-layer protocol (after IPv6 extension headers)
  uint8_t ttl = 0;
  std::span<const uint8_t> header;   // the IP header, with IPv6 extension headers
  std::span<const uint8_t> payload;  // what follows the headers
  // Fragments: an IPv4 packet with MF or an offset, or an IPv6 packet with a
  // fragment header.
  bool fragment = false;
  bool more_fragments = false;
  uint32_t fragment_id = 0;
  uint32_t fragment_offset = 0;  // in bytes
};

// Why a packet was refused; each has its own counter.
enum class Malformed : uint8_t {
  kNone,
  kTruncated,  // shorter than its headers say
  kVersion,    // neither 4 nor 6
  kChecksum,   // IPv4 header, TCP, UDP or ICMP checksum
  kHeader,     // a header field out of range
};

// Checks lengths, the IPv4 header checksum and the IPv6 extension headers.
std::optional<IPPacket> ParseIP(std::span<const uint8_t> packet, Malformed* why);

// The one's-complement sum of bytes, added to `sum`.
uint32_t ChecksumAdd(std::span<const uint8_t> bytes, uint32_t sum = 0);
// The checksum field for a sum: zero when the summed bytes held a right one.
uint16_t ChecksumFold(uint32_t sum);
// The pseudo-header sum of TCP, UDP and ICMPv6.
uint32_t PseudoHeaderSum(const IPAddr& source, const IPAddr& destination, uint8_t protocol, uint32_t length);
// Whether the transport checksum of a TCP, UDP or ICMP payload is right (a
// UDP checksum of zero over IPv4 means none).
bool TransportChecksumOK(const IPPacket& p);

// Gives a TCP packet new addresses and ports where it lies, updating the
// IPv4 header and TCP checksums for the change alone (RFC 1624), so a wrong
// checksum stays wrong for whoever checks it next. The addresses are of the
// packet's own family; `p` was parsed from `packet`.
void RewriteTCPEnds(std::span<uint8_t> packet, const IPPacket& p, const IPAddr& source, uint16_t source_port,
                    const IPAddr& destination, uint16_t destination_port);

struct UDPHeader {
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  std::span<const uint8_t> payload;
};
std::optional<UDPHeader> ParseUDP(std::span<const uint8_t> segment);

// A whole UDP datagram from `source` to `destination` (the same family) as
// packets of at most `mtu` bytes: one, or IP fragments of it.
std::vector<std::vector<uint8_t>> BuildUDP(const Socksaddr& source, const Socksaddr& destination,
                                           std::span<const uint8_t> payload, uint32_t mtu, uint16_t ip_id);
// The same datagram as one packet made in place: its headers go into the
// buffer's head room, in front of the payload, with nothing allocated or
// copied. False, and the buffer unchanged, when it needs fragments or the
// head room is short.
bool BuildUDPInPlace(tarvo::PacketBuffer& datagram, const Socksaddr& source, const Socksaddr& destination,
                     uint32_t mtu, uint16_t ip_id);

// The ICMP destination-unreachable answer to a packet ("port unreachable"),
// quoting as much of it as the minimum MTU allows; nullopt for packets that
// must get none (ICMP errors, fragments past the first, broadcast sources).
std::optional<std::vector<uint8_t>> BuildPortUnreachable(const IPPacket& original);

// The echo reply to an echo request, or nullopt when it is none.
std::optional<std::vector<uint8_t>> BuildEchoReply(const IPPacket& request);
// Whether a packet is an ICMP or ICMPv6 echo request; its identifier.
std::optional<uint16_t> EchoRequestID(const IPPacket& p);

// Writes the IP header (IPv4 without options, IPv6 without extension
// headers) for `transport_len` bytes that follow it at `out`; its length.
size_t FillIPHeader(uint8_t* out, const IPAddr& source, const IPAddr& destination, uint8_t protocol,
                    size_t transport_len, uint16_t ip_id);

// A whole IP packet (IPv4 without options, IPv6 without extension headers)
// around a transport payload whose checksum is already in place.
std::vector<uint8_t> BuildIP(const IPAddr& source, const IPAddr& destination, uint8_t protocol,
                             std::span<const uint8_t> transport, uint16_t ip_id);

// Reassembles IP fragments: a bounded number of datagrams in progress, each
// given up after a time-out. Overlapping fragments discard the datagram, as
// does a piece past the end the last fragment gives.
class Reassembler {
 public:
  static constexpr size_t kMaxPending = 64;
  // The most a datagram's pieces may carry: what the length field of the
  // whole packet, rebuilt without options or extension headers, can give
  // after the IPv4 header (65515) or as the IPv6 payload.
  static constexpr uint32_t kMaxDatagram = 65535;
  // `now_ms` is any monotonic clock in milliseconds.
  explicit Reassembler(int64_t timeout_ms = 10000) : timeout_ms_(timeout_ms) {}
  // Returns the whole packet once the last piece is in; nullopt meanwhile.
  // Sets *dropped when the fragment (or its datagram) was thrown away.
  std::optional<std::vector<uint8_t>> Add(const IPPacket& fragment, int64_t now_ms, bool* dropped);
  size_t Pending() const { return pending_.size(); }

 private:
  struct Datagram {
    int version;
    IPAddr source, destination;
    uint8_t protocol;
    uint32_t id;
    int64_t started_ms;
    // The byte ranges in, by start, neighbours merged: a fragment costs a
    // look-up and the datagram is whole when one range spans it.
    std::map<uint32_t, uint32_t> ranges;
    // The packet as it will leave: room for its IP header, then the pieces
    // where they belong.
    std::vector<uint8_t> packet;
    uint32_t total = 0;  // known once the last fragment arrived
  };
  void Expire(int64_t now_ms);
  int64_t timeout_ms_;
  std::vector<Datagram> pending_;
};

}  // namespace corvane::tun
