#pragma once
// Hysteria2 UDP messages: one per QUIC datagram, with the session, a packet
// ID and fragment numbers in front of the destination and the payload;
// splitting payloads that do not fit one datagram, and putting them back
// together on receipt.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/common/error.h"

namespace corvane::vellquic::hysteria2 {

// The largest payload a session writes, and the largest packet it puts back
// together.
inline constexpr size_t kMaxUDPPayload = 4096;
// Session ID, packet ID, fragment ID and count.
inline constexpr size_t kUDPFixedHeader = 8;

struct UDPMessage {
  uint32_t session_id = 0;
  uint16_t packet_id = 0;
  uint8_t fragment_id = 0;
  uint8_t fragment_total = 0;
  std::string destination;  // "host:port"; Hysteria (v1): the host alone
  uint16_t port = 0;        // Hysteria (v1) only
  // The payload: a view into `datagram`, into `hold`, or into memory the
  // writer keeps alive for the call.
  std::span<const uint8_t> data;
  std::shared_ptr<const void> hold;
  // The datagram a received message was decoded from, owned by the message
  // itself: a move keeps the view valid, a copy views its own copy.
  std::vector<uint8_t> datagram;

  UDPMessage() = default;
  UDPMessage(UDPMessage&&) noexcept = default;
  UDPMessage& operator=(UDPMessage&&) noexcept = default;
  UDPMessage(const UDPMessage& other) { *this = other; }
  UDPMessage& operator=(const UDPMessage& other);

  size_t HeaderSize() const;
  // The header alone into out, which has HeaderSize() bytes.
  void PutHeader(std::span<uint8_t> out) const;
  // Header and payload, as one datagram.
  std::vector<uint8_t> Pack() const;
};

// A message's header for a destination text of n bytes, and the header
// itself into out, which has that many bytes.
size_t UDPHeaderSize(size_t n);
void PutUDPHeader(std::span<uint8_t> out, uint32_t session_id, uint16_t packet_id, uint8_t fragment_id,
                  uint8_t fragment_total, std::string_view destination);

// Parses a datagram into msg; the payload stays a view of the datagram,
// which msg then keeps. A datagram shorter than the fixed header or its
// destination fails with the engine's EOF, a destination above 2048 bytes
// with "invalid address length".
Error DecodeUDPMessage(UDPMessage& msg, std::vector<uint8_t> datagram);

// Pieces of at most max_packet bytes, header included, viewing msg's
// payload; msg's own fields alone when it fits. A header that leaves no room
// for payload, or a payload that would need more than 255 pieces, fails with
// the transport's datagram-too-large error: splitting cannot help there.
Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& msg, size_t max_packet);
// The same for a wire whose header takes `header` bytes in every piece.
Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& msg, size_t max_packet, size_t header);

// Puts fragmented packets back together for one session. Partial packets are
// kept per packet ID, at most kEntries of them, each for kLifetime after it
// was last touched; the least recently touched goes first when room is
// needed. A packet that would grow beyond max_payload is dropped, and so are
// fragments whose destination differs from the first one's; a fragment
// without a destination matches any.
class UDPDefragger {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kEntries = 64;
  static constexpr std::chrono::seconds kLifetime{10};

  explicit UDPDefragger(std::function<Clock::time_point()> now = &Clock::now,
                        size_t max_payload = kMaxUDPPayload)
      : now_(std::move(now)), max_payload_(max_payload) {}

  // A whole packet when msg completed one (or was never split); else none,
  // and the fragment is kept or dropped.
  std::optional<UDPMessage> Feed(UDPMessage msg);
  // Packets under reassembly.
  size_t Pending() const;

 private:
  struct PacketItem {
    std::vector<std::optional<UDPMessage>> messages;
    uint8_t count = 0;
    size_t bytes = 0;
    std::string destination;
    uint16_t port = 0;
    bool destination_set = false;
  };
  struct Entry {
    uint16_t packet_id;
    PacketItem item;
    Clock::time_point expires;
  };
  using Order = std::list<Entry>;

  // Renews the entry; an expired one is gone.
  Order::iterator Lookup(uint16_t id, Clock::time_point now);
  Order::iterator Store(uint16_t id, Clock::time_point now);
  void Delete(uint16_t id);
  void DropExpired(Clock::time_point now);

  std::function<Clock::time_point()> now_;
  size_t max_payload_;
  mutable std::mutex access_;
  Order order_;  // most recently touched first
  std::unordered_map<uint16_t, Order::iterator> index_;
};

}  // namespace corvane::vellquic::hysteria2
