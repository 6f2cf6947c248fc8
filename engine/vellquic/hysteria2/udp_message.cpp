/*
 * Packs, parses, splits and rejoins the UDP messages carried in QUIC datagrams. FragUDPMessage
 * cuts a message into pieces that share its packet id, and Pack puts the header before the data.
 * On the way in, DecodeUDPMessage parses a datagram and UDPDefragger::Feed gathers pieces by
 * packet id until it can return the whole. A message's data is a view, so what it points into must
 * live on, in datagram, in hold or with the caller. The defragger's order_ list runs from the most
 * to the least recently used packet, and index_ points into it; both change together under
 * access_.
 */
#include "engine/vellquic/hysteria2/udp_message.h"

#include <algorithm>
#include <cstring>

#include "engine/adapter/conn.h"
#include "engine/vellquic/hysteria2/protocol/protocol.h"
#include "quic/connection.h"
#include "quic/varint.h"

namespace corvane::vellquic::hysteria2 {

namespace {

Error TooLarge(size_t max_payload) {
  return Error(std::make_shared<tarvo::quic::DatagramTooLargeError>(max_payload));
}

}  // namespace

size_t UDPHeaderSize(size_t n) { return kUDPFixedHeader + tarvo::quic::VarintSize(n) + n; }

// out must have room for UDPHeaderSize(destination.size()) bytes. Numbers go out high byte first:
// session 0x01020304 becomes 01 02 03 04.
void PutUDPHeader(std::span<uint8_t> out, uint32_t session_id, uint16_t packet_id, uint8_t fragment_id,
                  uint8_t fragment_total, std::string_view destination) {
  uint8_t* p = out.data();
  p[0] = uint8_t(session_id >> 24);
  p[1] = uint8_t(session_id >> 16);
  p[2] = uint8_t(session_id >> 8);
  p[3] = uint8_t(session_id);
  p[4] = uint8_t(packet_id >> 8);
  p[5] = uint8_t(packet_id);
  p[6] = fragment_id;
  p[7] = fragment_total;
  size_t n = tarvo::quic::VarintSize(destination.size());
  tarvo::quic::PutVarintN(p + kUDPFixedHeader, destination.size(), n);
  if (!destination.empty()) std::memcpy(p + kUDPFixedHeader + n, destination.data(), destination.size());
}

size_t UDPMessage::HeaderSize() const { return UDPHeaderSize(destination.size()); }

void UDPMessage::PutHeader(std::span<uint8_t> out) const {
  PutUDPHeader(out, session_id, packet_id, fragment_id, fragment_total, destination);
}

std::vector<uint8_t> UDPMessage::Pack() const {
  size_t header = HeaderSize();
  std::vector<uint8_t> out(header + data.size());
  PutHeader(std::span(out).first(header));
  if (!data.empty()) std::memcpy(out.data() + header, data.data(), data.size());
  return out;
}

// Copying datagram gives it a new buffer, so a view into the old one has to be moved over: data
// starting at offset 20 of other's datagram must start at offset 20 of ours.
UDPMessage& UDPMessage::operator=(const UDPMessage& other) {
  if (this == &other) return *this;
  session_id = other.session_id;
  packet_id = other.packet_id;
  fragment_id = other.fragment_id;
  fragment_total = other.fragment_total;
  destination = other.destination;
  port = other.port;
  hold = other.hold;
  datagram = other.datagram;
  data = other.data;
  const uint8_t* base = other.datagram.data();
  // Only a view lying wholly inside other's datagram is moved; one into memory kept by hold stays
  // as copied.
  if (!other.data.empty() && base && other.data.data() >= base &&
      other.data.data() + other.data.size() <= base + other.datagram.size()) {
    data = std::span<const uint8_t>(datagram.data() + (other.data.data() - base), other.data.size());
  }
  return *this;
}

Error DecodeUDPMessage(UDPMessage& msg, std::vector<uint8_t> datagram) {
  // Moved in before parsing, so that data ends up pointing into memory the message itself owns.
  msg.datagram = std::move(datagram);
  msg.hold.reset();
  tarvo::quic::Reader r(msg.datagram);
  auto session = r.U32();
  auto packet = r.U16();
  auto frag_id = r.U8();
  auto frag_total = r.U8();
  // This one check covers all four fields: with 7 bytes, the first three reads use them up and the
  // last fails.
  if (!frag_total) return adapter::ErrEOF();
  auto dest = protocol::ReadVString(r);
  if (!dest) return dest.error();
  msg.session_id = *session;
  msg.packet_id = *packet;
  msg.fragment_id = *frag_id;
  msg.fragment_total = *frag_total;
  msg.destination = std::move(*dest);
  msg.data = r.rest();
  return {};
}

Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& msg, size_t max_packet) {
  return FragUDPMessage(msg, max_packet, msg.HeaderSize());
}

Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& msg, size_t max_packet, size_t header) {
  std::vector<UDPMessage> out;
  // The first test also keeps the unsigned subtraction from wrapping.
  if (header < max_packet && msg.data.size() <= max_packet - header) {
    out.push_back(msg);
    return out;
  }
  if (header >= max_packet) return TooLarge(0);
  size_t piece = max_packet - header;
  // Rounds up: with max_packet 1200 and header 20 a piece is 1180 bytes, so 3000 bytes make 3
  // pieces of 1180, 1180 and 640.
  size_t n = (msg.data.size() + piece - 1) / piece;
  // The total travels in one byte. The error carries the most data that would have fitted, 300900
  // bytes for pieces of 1180.
  if (n > 255) return TooLarge(piece * 255);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    UDPMessage f;
    f.session_id = msg.session_id;
    f.packet_id = msg.packet_id;
    f.fragment_id = uint8_t(i);
    f.fragment_total = uint8_t(n);
    f.destination = msg.destination;
    f.port = msg.port;
    // Pieces view msg's bytes without copying and share only its hold, so if the data lies in
    // msg.datagram, msg must outlive them.
    f.data = msg.data.subspan(i * piece, std::min(piece, msg.data.size() - i * piece));
    f.hold = msg.hold;
    out.push_back(std::move(f));
  }
  return out;
}

// Fragments may come in any order; the call that brings the last missing one returns the packet,
// the others nothing. An unfragmented message passes straight through without touching the table.
std::optional<UDPMessage> UDPDefragger::Feed(UDPMessage msg) {
  if (msg.fragment_total == 0) return std::nullopt;
  if (msg.fragment_total == 1) {
    if (msg.fragment_id == 0) return msg;
    return std::nullopt;
  }
  // The id indexes the slots below, so it must be under the total.
  if (msg.fragment_id >= msg.fragment_total) return std::nullopt;

  std::lock_guard lock(access_);
  auto now = now_();
  DropExpired(now);
  if (msg.data.size() > max_payload_) {
    Delete(msg.packet_id);
    return std::nullopt;
  }
  auto it = Lookup(msg.packet_id, now);
  if (it == order_.end()) it = Store(msg.packet_id, now);
  PacketItem& item = it->item;
  // A new entry has no slots yet; a different total is taken as a new packet under a reused id,
  // and what was gathered is thrown away.
  if (item.messages.size() != msg.fragment_total) {
    item = PacketItem{};
    item.messages.resize(msg.fragment_total);
  }
  // A fragment without an address (later fragments of some wires) matches
  // any; the packet takes the address of the one that has it.
  bool addressed = !msg.destination.empty() || msg.port != 0;
  if (addressed && item.destination_set && (item.destination != msg.destination || item.port != msg.port)) {
    Delete(msg.packet_id);
    return std::nullopt;
  }
  if (addressed && !item.destination_set) {
    item.destination = std::move(msg.destination);
    item.port = msg.port;
    item.destination_set = true;
  }
  // The address is kept once, in item, not in each stored fragment.
  msg.destination.clear();
  auto& slot = item.messages[msg.fragment_id];
  if (slot) return std::nullopt;  // a duplicate; the packet waits on
  // Bounds the sum as well as each piece, so a packet never gathers more than max_payload_ bytes.
  if (item.bytes + msg.data.size() > max_payload_) {
    Delete(msg.packet_id);
    return std::nullopt;
  }
  item.bytes += msg.data.size();
  ++item.count;
  slot = std::move(msg);
  if (item.count < item.messages.size()) return std::nullopt;

  if (item.bytes == 0) {
    Delete(slot->packet_id);
    return std::nullopt;
  }
  auto whole = std::make_shared<std::vector<uint8_t>>();
  whole->reserve(item.bytes);
  // Slots are in fragment order whatever the order of arrival, and each is filled, as count has
  // reached their number.
  for (const auto& m : item.messages) whole->insert(whole->end(), m->data.begin(), m->data.end());
  UDPMessage out;
  out.session_id = slot->session_id;
  out.packet_id = slot->packet_id;
  out.destination = std::move(item.destination);
  out.port = item.port;
  out.data = *whole;
  out.hold = std::move(whole);
  // Comes last because item and slot live in the entry this erases.
  Delete(out.packet_id);
  return out;
}

// Includes packets past their lifetime until a later fragment makes Feed drop them.
size_t UDPDefragger::Pending() const {
  std::lock_guard lock(access_);
  return order_.size();
}

// An expired entry counts as missing and is removed. A hit renews the lifetime and moves the entry
// to the front; splice keeps iterators valid, so index_ needs no change.
UDPDefragger::Order::iterator UDPDefragger::Lookup(uint16_t id, Clock::time_point now) {
  auto found = index_.find(id);
  if (found == index_.end()) return order_.end();
  auto it = found->second;
  if (now >= it->expires) {
    order_.erase(it);
    index_.erase(found);
    return order_.end();
  }
  it->expires = now + kLifetime;
  order_.splice(order_.begin(), order_, it);
  return it;
}

// id must not be in the table, which Feed ensures by calling Lookup first; otherwise the older
// list entry would lose its index.
UDPDefragger::Order::iterator UDPDefragger::Store(uint16_t id, Clock::time_point now) {
  order_.push_front(Entry{id, {}, now + kLifetime});
  index_[id] = order_.begin();
  while (order_.size() > kEntries) {
    index_.erase(order_.back().packet_id);
    order_.pop_back();
  }
  return order_.begin();
}

void UDPDefragger::Delete(uint16_t id) {
  auto found = index_.find(id);
  if (found == index_.end()) return;
  order_.erase(found->second);
  index_.erase(found);
}

void UDPDefragger::DropExpired(Clock::time_point now) {
  // Every touch sets the same lifetime, so the least recent expires first.
  while (!order_.empty() && now >= order_.back().expires) {
    index_.erase(order_.back().packet_id);
    order_.pop_back();
  }
}

}  // namespace corvane::vellquic::hysteria2
