/*
 * Rewrites one address of a raw IP packet in place and repairs the checksums that depend on it.
 * Both public rewrite functions lead to Rewrite, which picks the IP version from the packet's
 * first nibble, makes its checks and only then changes bytes. The two wrapper classes apply this
 * to a packet path: each rewrites the buffer it is given, then moves it on to the inner object it
 * holds. A packet that can't be rewritten is not passed on; the caller gets the error instead.
 */
#include "engine/route/direct_route.h"

#include <cstring>

namespace corvane::route {
namespace {

constexpr size_t kIPv4HeaderMin = 20;
constexpr size_t kIPv6Header = 40;
constexpr uint8_t kICMPv6 = 58;

// The Internet checksum's running sum over big-endian 16-bit words.
uint32_t Sum(std::span<const uint8_t> bytes, uint32_t sum = 0) {
  size_t i = 0;
  // Sums are left unfolded, so a second call can continue from `sum`. An earlier part must have
  // even length, or its padding would shift the words after it.
  for (; i + 1 < bytes.size(); i += 2) sum += uint32_t(bytes[i]) << 8 | bytes[i + 1];
  // A last odd byte counts as the high half of a word padded with zero.
  if (i < bytes.size()) sum += uint32_t(bytes[i]) << 8;
  return sum;
}

// Carries above 16 bits are added back until none is left, then the result is inverted: 0x2ddf0
// becomes 0xddf0 + 2 = 0xddf2, stored as 0x220d.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// Where the ICMPv6 message starts, past the extension headers that may stand
// before it; 0 when the packet carries no ICMPv6 message.
size_t ICMPv6Offset(std::span<const uint8_t> packet) {
  uint8_t next = packet[6];
  size_t offset = kIPv6Header;
  for (;;) {
    if (next == kICMPv6) return offset;
    // Hop-by-hop, routing and destination options: length in 8-byte units
    // beyond the first 8.
    if (next != 0 && next != 43 && next != 60) return 0;
    // The length byte must be inside the packet before it is read. The returned offset may still
    // lie past the end, which Rewrite checks.
    if (offset + 8 > packet.size()) return 0;
    next = packet[offset];
    // A length byte of 0 moves 40 to 48, and 2 moves it to 64, so the loop advances at each pass
    // and ends.
    offset += (size_t(packet[offset + 1]) + 1) * 8;
  }
}

Error Rewrite(std::span<uint8_t> packet, const IPAddr& address, bool source) {
  if (packet.empty()) return Error::New("empty packet");
  const int version = packet[0] >> 4;
  // An IPv4-mapped IPv6 address counts as IPv4 here, so it fits an IPv4 packet and is refused for
  // an IPv6 one.
  const IPAddr addr = address.Unmap();
  if (version == 4) {
    if (!addr.Is4()) return Error::New("IPv6 address for an IPv4 packet");
    const size_t header = size_t(packet[0] & 0x0f) * 4;
    if (header < kIPv4HeaderMin || packet.size() < header) return Error::New("short IPv4 packet");
    auto bytes = addr.As4();
    std::memcpy(packet.data() + (source ? 12 : 16), bytes.data(), bytes.size());
    // The checksum field lies inside the summed header, so it must be zero while the sum is taken.
    Put16(packet.data() + 10, 0);
    Put16(packet.data() + 10, Fold(Sum(packet.first(header))));
    return {};
  }
  if (version == 6) {
    if (!addr.Is6()) return Error::New("IPv4 address for an IPv6 packet");
    if (packet.size() < kIPv6Header) return Error::New("short IPv6 packet");
    // Bytes after the declared payload length stay out of the ICMPv6 checksum.
    const size_t end = std::min(packet.size(), kIPv6Header + (size_t(packet[4]) << 8 | packet[5]));
    const size_t icmp = ICMPv6Offset(packet.first(end));
    // The checksum field ends 4 bytes into the message. This check stands before the copy so that
    // a failure changes nothing.
    if (icmp != 0 && icmp + 4 > end) return Error::New("short ICMPv6 message");
    const auto& bytes = addr.As16();
    std::memcpy(packet.data() + (source ? 8 : 24), bytes.data(), bytes.size());
    if (icmp != 0) {
      const size_t length = end - icmp;
      uint8_t* checksum = packet.data() + icmp + 2;
      Put16(checksum, 0);
      // Bytes 8 to 39 are both addresses, the new one already in place; length and protocol number
      // complete the pseudo-header.
      uint32_t sum = Sum(packet.subspan(8, 32));
      sum += uint32_t(length >> 16) + uint32_t(length & 0xffff) + kICMPv6;
      Put16(checksum, Fold(Sum(packet.subspan(icmp, length), sum)));
    }
    return {};
  }
  return Errorf("not an IP packet: version {}", version);
}

class SourceRewritingContext final : public adapter::DirectRouteContext {
 public:
  SourceRewritingContext(adapter::DirectRouteContextPtr inner, IPAddr source)
      : inner_(std::move(inner)), source_(std::move(source)) {}
  // The rewrite goes first because the buffer is moved away by the inner call.
  Error WritePacket(adapter::PacketBuffer packet) override {
    if (Error err = RewritePacketSource(packet.Bytes(), source_)) return err;
    return inner_->WritePacket(std::move(packet));
  }

 private:
  adapter::DirectRouteContextPtr inner_;
  IPAddr source_;
};

// The counterpart for the sending direction. Closing and the closed state belong to the inner
// destination, so the wrapper keeps no state of its own.
class DestinationRewritingDestination final : public adapter::DirectRouteDestination {
 public:
  DestinationRewritingDestination(adapter::DirectRouteDestinationPtr inner, IPAddr destination)
      : inner_(std::move(inner)), destination_(std::move(destination)) {}
  Error WritePacket(adapter::PacketBuffer packet) override {
    if (Error err = RewritePacketDestination(packet.Bytes(), destination_)) return err;
    return inner_->WritePacket(std::move(packet));
  }
  Error Close() override { return inner_->Close(); }
  bool IsClosed() const override { return inner_->IsClosed(); }

 private:
  adapter::DirectRouteDestinationPtr inner_;
  IPAddr destination_;
};

}  // namespace

Error RewritePacketSource(std::span<uint8_t> packet, const IPAddr& source) {
  return Rewrite(packet, source, true);
}

Error RewritePacketDestination(std::span<uint8_t> packet, const IPAddr& destination) {
  return Rewrite(packet, destination, false);
}

adapter::DirectRouteContextPtr NewSourceRewritingContext(adapter::DirectRouteContextPtr inner,
                                                         IPAddr source) {
  return std::make_shared<SourceRewritingContext>(std::move(inner), std::move(source));
}

adapter::DirectRouteDestinationPtr NewDestinationRewritingDestination(
    adapter::DirectRouteDestinationPtr inner, IPAddr destination) {
  return std::make_shared<DestinationRewritingDestination>(std::move(inner), std::move(destination));
}

}  // namespace corvane::route
