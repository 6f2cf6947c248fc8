#pragma once
// Packet headers: connection ids, long and short header parsing and writing,
// packet number encoding, and sealing and opening of whole packets.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quic/crypto.h"

namespace tarvo::quic {

inline constexpr size_t kMaxCidLength = 20;

class ConnectionId {
 public:
  ConnectionId() = default;
  // Longer input is cut to 20 bytes; callers check lengths from the wire first.
  explicit ConnectionId(std::span<const uint8_t> b);
  static ConnectionId Random(size_t len);

  std::span<const uint8_t> span() const { return {bytes_.data(), len_}; }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  bool operator==(const ConnectionId& o) const {
    return len_ == o.len_ && std::equal(bytes_.begin(), bytes_.begin() + len_, o.bytes_.begin());
  }
  std::string Hex() const;

 private:
  std::array<uint8_t, kMaxCidLength> bytes_{};
  uint8_t len_ = 0;
};

// Which of several sockets sharing one port the kernel hands a datagram to,
// by the first byte of its destination connection ID modulo count (see
// BindLanes in quic/socket.h). Ids made here land on socket `index`; with a
// count below 2 they are wholly random. The rest of the id stays random.
struct IdLane {
  uint8_t count = 0;
  uint8_t index = 0;
  ConnectionId Random(size_t len) const;
  // The socket a datagram with this destination id reaches.
  static size_t Of(const ConnectionId& id, size_t count) { return id.empty() || count < 2 ? 0 : id.data()[0] % count; }
};

struct ConnectionIdHash {
  size_t operator()(const ConnectionId& c) const;
};

enum class PacketType : uint8_t { kInitial, kZeroRtt, kHandshake, kRetry, kVersionNegotiation, kOneRtt };

// The parts of a header readable before header protection is removed.
struct PacketHeader {
  PacketType type = PacketType::kOneRtt;
  uint32_t version = 0;
  ConnectionId dcid, scid;
  std::span<const uint8_t> token;       // Initial and Retry
  std::array<uint8_t, 16> retry_tag{};  // Retry
  std::vector<uint32_t> versions;       // Version Negotiation
  size_t pn_offset = 0;                 // from the start of the packet
  size_t packet_size = 0;               // the whole packet, so coalesced ones can follow
};

// Parses the header of the packet at the start of data. Short headers take
// their destination id length from short_dcid_len. nullopt when the packet is
// malformed, truncated or not QUIC (fixed bit clear in a known version).
// Unknown versions parse as long headers with only version and ids filled.
std::optional<PacketHeader> ParseHeader(std::span<const uint8_t> data, size_t short_dcid_len);

// Smallest number of bytes that encodes pn unambiguously when the peer has
// acknowledged largest_acked (-1 for none).
size_t PacketNumberLength(uint64_t pn, int64_t largest_acked);
// Full packet number from its truncated form and the largest one received (-1 none).
uint64_t DecodePacketNumber(int64_t largest, uint64_t truncated, size_t pn_len);

// Writes a long header with a packet number of pn_len bytes and a 2-byte
// length field. Returns {length field offset, packet number offset}.
struct HeaderLayout {
  size_t start = 0;
  size_t length_offset = 0;  // 0 for short headers
  size_t pn_offset = 0;
  size_t pn_len = 0;
};
HeaderLayout WriteLongHeader(std::vector<uint8_t>& out, PacketType type, uint32_t version,
                             const ConnectionId& dcid, const ConnectionId& scid,
                             std::span<const uint8_t> token, uint64_t pn, size_t pn_len);
HeaderLayout WriteShortHeader(std::vector<uint8_t>& out, const ConnectionId& dcid, bool key_phase,
                              uint64_t pn, size_t pn_len);

// Seals the packet that starts at layout.start and runs to the end of out:
// fills in the length field, encrypts the payload (which with the packet
// number must be at least 4 bytes) and applies header protection.
void SealPacket(std::vector<uint8_t>& out, const HeaderLayout& layout, uint64_t pn, const PacketKeys& keys);

// Removes header protection in place. Returns the unprotected first byte,
// the packet number length and the truncated number; false when the packet
// is too short to hold a sample.
struct UnprotectedHeader {
  uint8_t first = 0;
  size_t pn_len = 0;
  uint64_t truncated_pn = 0;
};
std::optional<UnprotectedHeader> RemoveHeaderProtection(std::span<uint8_t> packet, size_t pn_offset,
                                                        const PacketKeys& keys);

// Decrypts the payload of a packet whose header protection is removed.
// Writes the plaintext over the ciphertext and returns its view; nullopt
// when authentication fails.
std::optional<std::span<uint8_t>> OpenPayload(std::span<uint8_t> packet, size_t header_len, uint64_t pn,
                                              const PacketKeys& keys);

// A Version Negotiation packet answering a client's long header.
std::vector<uint8_t> BuildVersionNegotiation(const ConnectionId& client_scid, const ConnectionId& client_dcid,
                                             std::span<const uint32_t> versions);
// A Retry packet with its integrity tag.
std::vector<uint8_t> BuildRetry(uint32_t version, const ConnectionId& dcid, const ConnectionId& scid,
                                const ConnectionId& original_dcid, std::span<const uint8_t> token);

}  // namespace tarvo::quic
