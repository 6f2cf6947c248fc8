/*
 * Reads and writes QUIC packet headers, and seals and opens packets in place. On receipt,
 * ParseHeader takes what is readable under header protection, RemoveHeaderProtection uses its
 * pn_offset to uncover the truncated number, DecodePacketNumber widens it, and OpenPayload
 * decrypts with the result. On sending, a header writer returns a HeaderLayout, the caller appends
 * the payload, and SealPacket finishes the packet from those offsets. No state is kept between
 * calls, so this order is the caller's to keep.
 */
#include "quic/packet.h"

#include <fmt/format.h>

#include <cstring>

#include "quic/varint.h"

namespace tarvo::quic {

ConnectionId::ConnectionId(std::span<const uint8_t> b) {
  len_ = uint8_t(std::min(b.size(), kMaxCidLength));
  std::memcpy(bytes_.data(), b.data(), len_);
}

ConnectionId ConnectionId::Random(size_t len) {
  ConnectionId c;
  c.len_ = uint8_t(std::min(len, kMaxCidLength));
  RandomBytes({c.bytes_.data(), c.len_});
  return c;
}

ConnectionId IdLane::Random(size_t len) const {
  auto id = ConnectionId::Random(len);
  if (count < 2 || id.empty()) return id;
  std::array<uint8_t, kMaxCidLength> b{};
  std::memcpy(b.data(), id.data(), id.size());
  // Into index's residue class, staying a byte: the top partial class
  // steps down one whole class.
  int v = b[0] - b[0] % count + index;
  // With count 3 and index 2, a first byte of 255 gives 257, which becomes 254, and 254 % 3 is
  // still 2.
  if (v > 255) v -= count;
  b[0] = uint8_t(v);
  return ConnectionId({b.data(), id.size()});
}

std::string ConnectionId::Hex() const {
  std::string s;
  for (size_t i = 0; i < len_; ++i) s += fmt::format("{:02x}", bytes_[i]);
  return s;
}

size_t ConnectionIdHash::operator()(const ConnectionId& c) const {
  // Ids we issue are random; ids a peer chooses could be crafted, but the
  // table that uses them is bounded by the active id limit.
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : c.span()) h = (h ^ b) * 1099511628211ull;
  return size_t(h);
}

namespace {

PacketType LongType(uint8_t first) {
  switch ((first >> 4) & 0x03) {
    case 0:
      return PacketType::kInitial;
    case 1:
      return PacketType::kZeroRtt;
    case 2:
      return PacketType::kHandshake;
    default:
      return PacketType::kRetry;
  }
}

uint8_t LongTypeBits(PacketType t) {
  switch (t) {
    case PacketType::kInitial:
      return 0;
    case PacketType::kZeroRtt:
      return 1;
    case PacketType::kHandshake:
      return 2;
    // Every other type gets Retry's bits, so pass only types that have a long header with type
    // bits.
    default:
      return 3;
  }
}

}  // namespace

std::optional<PacketHeader> ParseHeader(std::span<const uint8_t> data, size_t short_dcid_len) {
  Reader r(data);
  auto first = r.U8();
  if (!first) return std::nullopt;
  PacketHeader h;
  if (!(*first & 0x80)) {
    if (!(*first & 0x40)) return std::nullopt;
    auto dcid = r.Bytes(short_dcid_len);
    if (!dcid) return std::nullopt;
    h.type = PacketType::kOneRtt;
    h.dcid = ConnectionId(*dcid);
    h.pn_offset = r.position();
    // A short header has no length field, so its packet takes up the rest of the datagram.
    h.packet_size = data.size();
    return h;
  }
  auto version = r.U32();
  if (!version) return std::nullopt;
  h.version = *version;
  auto dlen = r.U8();
  if (!dlen) return std::nullopt;
  auto dcid = r.Bytes(*dlen);
  if (!dcid) return std::nullopt;
  auto slen = r.U8();
  if (!slen) return std::nullopt;
  auto scid = r.Bytes(*slen);
  if (!scid) return std::nullopt;
  // Handled before the fixed bit check, because the low seven bits of this packet's first byte are
  // arbitrary (BuildVersionNegotiation randomises them).
  if (h.version == 0) {
    h.type = PacketType::kVersionNegotiation;
    h.dcid = ConnectionId(*dcid);
    h.scid = ConnectionId(*scid);
    // A non-empty multiple of four also guarantees that each U32 read in the loop succeeds.
    if (r.remaining() == 0 || r.remaining() % 4 != 0) return std::nullopt;
    while (!r.empty()) h.versions.push_back(*r.U32());
    h.packet_size = data.size();
    return h;
  }
  if (h.version != kVersion1) {
    // Only the invariant fields of an unknown version are known; the ids may
    // be up to 255 bytes, so keep them only when they fit.
    if (*dlen > kMaxCidLength || *slen > kMaxCidLength) return std::nullopt;
    h.dcid = ConnectionId(*dcid);
    h.scid = ConnectionId(*scid);
    // Only a filler: callers must look at version before trusting the type.
    h.type = PacketType::kInitial;
    h.packet_size = data.size();
    return h;
  }
  // Checked before the ids are built, since the ConnectionId constructor would silently cut a
  // longer one.
  if (*dlen > kMaxCidLength || *slen > kMaxCidLength) return std::nullopt;
  if (!(*first & 0x40)) return std::nullopt;
  h.dcid = ConnectionId(*dcid);
  h.scid = ConnectionId(*scid);
  h.type = LongType(*first);
  if (h.type == PacketType::kRetry) {
    if (r.remaining() < 16) return std::nullopt;
    // The token is everything between the ids and the 16-byte tag, possibly nothing. It is a view
    // into data, so it lives only as long as that buffer.
    h.token = *r.Bytes(r.remaining() - 16);
    auto tag = *r.Bytes(16);
    std::copy(tag.begin(), tag.end(), h.retry_tag.begin());
    h.packet_size = data.size();
    return h;
  }
  if (h.type == PacketType::kInitial) {
    auto tlen = r.Varint();
    if (!tlen || *tlen > r.remaining()) return std::nullopt;
    h.token = *r.Bytes(size_t(*tlen));
  }
  auto length = r.Varint();
  if (!length || *length > r.remaining()) return std::nullopt;
  h.pn_offset = r.position();
  // The length covers packet number and payload: with pn_offset 30 and length 100 the packet is
  // 130 bytes, and a coalesced one would start at 130.
  h.packet_size = h.pn_offset + size_t(*length);
  return h;
}

size_t PacketNumberLength(uint64_t pn, int64_t largest_acked) {
  // pn must be above largest_acked, as the subtraction is unsigned. With pn 1000 and 900
  // acknowledged the range is 200, so one byte does; at a distance of 128 the range is 256 and
  // takes two.
  uint64_t unacked = largest_acked < 0 ? pn + 1 : pn - uint64_t(largest_acked);
  // Twice the distance, so that the receiver's window is centred on it.
  uint64_t range = unacked * 2;
  if (range < (1u << 8)) return 1;
  if (range < (1u << 16)) return 2;
  if (range < (1u << 24)) return 3;
  return 4;
}

// Picks the number nearest the expected one whose low bytes match. With one byte and largest 250,
// a truncated 3 gives candidate 3, more than 128 below 251, so the result is 259. With largest
// 258, a truncated 254 gives 510, too far above 259, so the result is 254. The extra conditions
// keep the result below 2^62 and stop the subtraction from wrapping.
uint64_t DecodePacketNumber(int64_t largest, uint64_t truncated, size_t pn_len) {
  uint64_t expected = uint64_t(largest + 1);
  uint64_t win = uint64_t{1} << (pn_len * 8);
  uint64_t hwin = win / 2;
  uint64_t mask = win - 1;
  uint64_t candidate = (expected & ~mask) | truncated;
  if (candidate + hwin <= expected && candidate < (uint64_t{1} << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

static void WritePn(std::vector<uint8_t>& out, uint64_t pn, size_t pn_len) {
  // Most significant byte first; bits above pn_len bytes are dropped, and the receiver restores
  // them from context.
  for (size_t i = pn_len; i-- > 0;) out.push_back(uint8_t(pn >> (8 * i)));
}

HeaderLayout WriteLongHeader(std::vector<uint8_t>& out, PacketType type, uint32_t version,
                             const ConnectionId& dcid, const ConnectionId& scid,
                             std::span<const uint8_t> token, uint64_t pn, size_t pn_len) {
  HeaderLayout l;
  l.start = out.size();
  l.pn_len = pn_len;
  Writer w(out);
  // pn_len must be 1 to 4 to fit the low two bits. A Handshake packet with a two-byte number
  // starts with 0xe1.
  w.U8(uint8_t(0xc0 | (LongTypeBits(type) << 4) | (pn_len - 1)));
  w.U32(version);
  w.U8(uint8_t(dcid.size()));
  w.Bytes(dcid.span());
  w.U8(uint8_t(scid.size()));
  w.Bytes(scid.span());
  if (type == PacketType::kInitial) {
    w.Varint(token.size());
    w.Bytes(token);
  }
  l.length_offset = out.size();
  // Holds the place until SealPacket knows the payload size; two bytes can carry a length up to
  // 16383.
  w.VarintN(0, 2);
  l.pn_offset = out.size();
  WritePn(out, pn, pn_len);
  return l;
}

HeaderLayout WriteShortHeader(std::vector<uint8_t>& out, const ConnectionId& dcid, bool key_phase,
                              uint64_t pn, size_t pn_len) {
  // length_offset stays 0, which tells SealPacket that there is no length field to fill in.
  HeaderLayout l;
  l.start = out.size();
  l.pn_len = pn_len;
  out.push_back(uint8_t(0x40 | (key_phase ? 0x04 : 0) | (pn_len - 1)));
  out.insert(out.end(), dcid.span().begin(), dcid.span().end());
  l.pn_offset = out.size();
  WritePn(out, pn, pn_len);
  return l;
}

void SealPacket(std::vector<uint8_t>& out, const HeaderLayout& l, uint64_t pn, const PacketKeys& keys) {
  size_t payload_off = l.pn_offset + l.pn_len;
  if (l.length_offset != 0) {
    // The tag is not in out yet, so it is added here. This must precede sealing, because the
    // length field is part of the authenticated header.
    size_t length = out.size() - l.pn_offset + kAeadTagSize;
    PutVarintN(out.data() + l.length_offset, length, 2);
  }
  std::span<const uint8_t> aad(out.data() + l.start, payload_off - l.start);
  // Seal may reallocate out, so the header view is copied first; short
  // headers (every 1-RTT packet) fit on the stack.
  uint8_t small[64];
  std::vector<uint8_t> large;
  std::span<const uint8_t> header;
  if (aad.size() <= sizeof(small)) {
    std::copy(aad.begin(), aad.end(), small);
    header = std::span<const uint8_t>(small, aad.size());
  } else {
    large.assign(aad.begin(), aad.end());
    header = large;
  }
  keys.Seal(pn, header, out, payload_off);
  // Sampled from the ciphertext, so only after Seal. The sample starts four bytes past the packet
  // number's start whatever pn_len is, because the receiver does not know that length yet.
  std::span<const uint8_t, kHpSampleSize> sample(out.data() + l.pn_offset + 4, kHpSampleSize);
  auto mask = keys.HeaderMask(sample);
  uint8_t& first = out[l.start];
  // The form bit is never masked, so the receiver can make the same choice between four and five
  // bits.
  first ^= mask[0] & ((first & 0x80) ? 0x0f : 0x1f);
  for (size_t i = 0; i < l.pn_len; ++i) out[l.pn_offset + i] ^= mask[1 + i];
}

std::optional<UnprotectedHeader> RemoveHeaderProtection(std::span<uint8_t> packet, size_t pn_offset,
                                                        const PacketKeys& keys) {
  if (packet.size() < pn_offset + 4 + kHpSampleSize) return std::nullopt;
  std::span<const uint8_t, kHpSampleSize> sample(packet.data() + pn_offset + 4, kHpSampleSize);
  auto mask = keys.HeaderMask(sample);
  UnprotectedHeader u;
  // The number's length sits in the masked bits, so the first byte must be uncovered before the
  // loop. The change is in place: run this once per packet.
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  u.first = packet[0];
  u.pn_len = (u.first & 0x03) + 1;
  for (size_t i = 0; i < u.pn_len; ++i) {
    packet[pn_offset + i] ^= mask[1 + i];
    u.truncated_pn = (u.truncated_pn << 8) | packet[pn_offset + i];
  }
  return u;
}

// packet must end where this packet ends (packet_size), or coalesced bytes would count as
// ciphertext. header_len includes the packet number, and the header must already be unprotected,
// since it is authenticated in that form.
std::optional<std::span<uint8_t>> OpenPayload(std::span<uint8_t> packet, size_t header_len, uint64_t pn,
                                              const PacketKeys& keys) {
  if (packet.size() < header_len + kAeadTagSize) return std::nullopt;
  std::span<const uint8_t> aad(packet.data(), header_len);
  std::span<const uint8_t> ct(packet.data() + header_len, packet.size() - header_len);
  uint8_t* out = packet.data() + header_len;
  if (!keys.Open(pn, aad, ct, out)) return std::nullopt;
  return std::span<uint8_t>(out, ct.size() - kAeadTagSize);
}

std::vector<uint8_t> BuildVersionNegotiation(const ConnectionId& client_scid, const ConnectionId& client_dcid,
                                             std::span<const uint32_t> versions) {
  std::vector<uint8_t> out;
  Writer w(out);
  uint8_t r = 0;
  RandomBytes({&r, 1});
  w.U8(0x80 | (r & 0x7f));
  w.U32(0);
  // The client's ids go back swapped: its source id becomes the destination, so the reply reaches
  // it.
  w.U8(uint8_t(client_scid.size()));
  w.Bytes(client_scid.span());
  w.U8(uint8_t(client_dcid.size()));
  w.Bytes(client_dcid.span());
  for (uint32_t v : versions) w.U32(v);
  return out;
}

std::vector<uint8_t> BuildRetry(uint32_t version, const ConnectionId& dcid, const ConnectionId& scid,
                                const ConnectionId& original_dcid, std::span<const uint8_t> token) {
  std::vector<uint8_t> out;
  Writer w(out);
  uint8_t r = 0;
  RandomBytes({&r, 1});
  // Long form, fixed bit and Retry type; the low four bits carry nothing and are random.
  w.U8(uint8_t(0xf0 | (r & 0x0f)));
  w.U32(version);
  w.U8(uint8_t(dcid.size()));
  w.Bytes(dcid.span());
  w.U8(uint8_t(scid.size()));
  w.Bytes(scid.span());
  w.Bytes(token);
  // Covers all bytes written so far plus the original destination id, which is not in the packet
  // itself, so nothing but the tag may follow.
  auto tag = RetryIntegrityTag(original_dcid.span(), out);
  w.Bytes(tag);
  return out;
}

}  // namespace tarvo::quic
