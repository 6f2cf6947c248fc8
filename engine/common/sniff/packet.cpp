// Packet sniffers that recognise a datagram flow by fixed header fields of
// its first datagram: STUN, uTP, the UDP tracker, DTLS and NTP.

#include <cstdint>

#include "base/big_endian.h"
#include "engine/adapter/conn.h"
#include "engine/common/sniff/sniff.h"

namespace corvane::sniff {
namespace {}  // namespace

Error STUNMessage(const ContextPtr&, adapter::InboundContext& metadata, std::span<const uint8_t> packet) {
  constexpr uint32_t kMagicCookie = 0x2112A442;
  if (packet.size() < 20 || tarvo::LoadBE32(packet, 4) != kMagicCookie) return ErrRefused();
  if (packet.size() < 20 + size_t(tarvo::LoadBE16(packet, 2))) return ErrRefused();
  metadata.protocol = "stun";
  return {};
}

Error UTP(const ContextPtr&, adapter::InboundContext& metadata, std::span<const uint8_t> packet) {
  if (packet.size() < 20) return ErrRefused();
  uint8_t version = packet[0] & 0x0f;
  uint8_t type = packet[0] >> 4;
  if (version != 1 || type > 4) return ErrRefused();
  // The extension chain: each link names the type of the next; the first
  // link's own type (byte 1) is taken as it is.
  uint8_t extension = packet[1];
  size_t at = 20;
  while (extension != 0) {
    if (at >= packet.size()) return adapter::ErrEOF();
    uint8_t next = packet[at++];
    if (next > 4) return ErrRefused();
    if (at >= packet.size()) return adapter::ErrEOF();
    at += size_t(packet[at]) + 1;
    extension = next;
  }
  metadata.protocol = "bittorrent";
  return {};
}

Error UDPTracker(const ContextPtr&, adapter::InboundContext& metadata, std::span<const uint8_t> packet) {
  constexpr uint64_t kProtocolID = 0x41727101980;
  constexpr uint32_t kActionConnect = 0;
  if (packet.size() < 16 || tarvo::LoadBE64(packet, 0) != kProtocolID ||
      tarvo::LoadBE32(packet, 8) != kActionConnect) {
    return ErrRefused();
  }
  metadata.protocol = "bittorrent";
  return {};
}

Error DTLSRecord(const ContextPtr&, adapter::InboundContext& metadata, std::span<const uint8_t> packet) {
  if (packet.size() < 13) return ErrRefused();
  uint8_t type = packet[0];
  bool known_type = (type >= 20 && type <= 23) || type == 25;
  // Version bytes FE FF (DTLS 1.0) and FE FD (DTLS 1.2).
  if (!known_type || packet[1] != 0xfe || (packet[2] != 0xff && packet[2] != 0xfd)) return ErrRefused();
  metadata.protocol = "dtls";
  return {};
}

Error NTP(const ContextPtr&, adapter::InboundContext& metadata, std::span<const uint8_t> packet) {
  if (packet.size() < 48) return ErrRefused();
  uint8_t version = (packet[0] >> 3) & 7;
  uint8_t mode = packet[0] & 7;
  if ((version != 3 && version != 4) || mode != 3) return ErrRefused();
  // Root delay and dispersion are 16.16 fixed-point seconds; a client has no
  // business announcing more than 16 s of either.
  constexpr uint32_t kMax = 16u << 16;
  if (tarvo::LoadBE32(packet, 4) > kMax || tarvo::LoadBE32(packet, 8) > kMax) return ErrRefused();
  metadata.protocol = "ntp";
  return {};
}

}  // namespace corvane::sniff
