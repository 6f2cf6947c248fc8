/*
 * Encodes and decodes the multiplex handshakes, addresses, UDP frames and padding records. The
 * decoders hold no state: on 0 the caller keeps its bytes, adds more and calls again from the
 * start of the message. Larger messages are built from the smaller pieces, and an inner error or 0
 * is handed up unchanged. Only the padding pair remembers anything between calls, and its two ends
 * must count the same sixteen records to agree on where plain bytes begin.
 */
#include "engine/common/mux/protocol.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace corvane::mux {
namespace {

constexpr uint8_t kAddrIPv4 = 0x01;
constexpr uint8_t kAddrFqdn = 0x03;
constexpr uint8_t kAddrIPv6 = 0x04;
// The most that a record's 16-bit length field can state.
constexpr size_t kMaxRecordPayload = 0xffff;
// A failure text the peer may send; longer is a broken or hostile peer.
constexpr uint64_t kMaxRemoteText = 4096;

// High byte first: 300 becomes 01 2c.
void PutU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void PutU64(Bytes& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void AppendText(Bytes& out, std::string_view text) {
  AppendUvarint(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// A length-prefixed text at `in`; 0 when incomplete.
Result<size_t> DecodeText(std::span<const uint8_t> in, std::string& text) {
  uint64_t n = 0;
  auto used = DecodeUvarint(in, n);
  // An error and "need more" both leave here as they are, which lets each outer decoder use the
  // same test.
  if (!used || *used == 0) return used;
  // Checked before waiting for the text, so an announced length of 2^40 fails at once and the
  // caller never buffers toward it.
  if (n > kMaxRemoteText) return Error::New("remote error text too long: " + std::to_string(n));
  if (in.size() - *used < n) return size_t{0};
  text.assign(reinterpret_cast<const char*>(in.data() + *used), n);
  return *used + n;
}

// A status byte and the peer's failure text, as "remote error: <text>".
Result<size_t> DecodeRefusal(std::span<const uint8_t> in, Error& remote) {
  std::string text;
  // Callers have already read the status byte, so the input is not empty and skipping one byte is
  // valid. That byte is added back to the count below.
  auto used = DecodeText(in.subspan(1), text);
  if (!used || *used == 0) return used;
  remote = Error::New("remote error: " + text);
  return 1 + *used;
}

}  // namespace

Socksaddr Destination() { return Socksaddr::FromFqdn(std::string(kDestinationName), kDestinationPort); }

bool IsDestination(const Socksaddr& d) {
  return !d.IsIP() && d.fqdn == kDestinationName && d.port == kDestinationPort;
}

Result<Protocol> ParseProtocol(std::string_view name) {
  if (name.empty() || name == "h2mux") return Protocol::kH2mux;
  if (name == "smux") return Protocol::kSmux;
  if (name == "yamux") return Protocol::kYamux;
  return Error::New("unknown protocol: " + std::string(name));
}

uint16_t DefaultPaddingLength() {
  uint16_t r = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof(r));
  // The range is 256 to 767: a draw of 1000 leaves 488 and gives 744. As 65,536 is a multiple of
  // 512, the remainder favours no length.
  return static_cast<uint16_t>(256 + r % 512);
}

// The version follows from the padding choice. Without padding the request is two bytes, version 0
// and the protocol; with it, version 1 adds a flag, a 16-bit length and that many zeros. Padded
// h2mux with length 300 starts 01 02 01 01 2c and takes 305 bytes.
Bytes EncodeConnectionRequest(Protocol protocol, bool padding, const PaddingRandom& random) {
  Bytes out{static_cast<uint8_t>(padding ? 1 : 0), static_cast<uint8_t>(protocol)};
  if (padding) {
    out.push_back(1);
    const uint16_t n = random();
    PutU16(out, n);
    out.resize(out.size() + n, 0);
  }
  return out;
}

Result<size_t> DecodeConnectionRequest(std::span<const uint8_t> in, ConnectionRequest& out) {
  if (in.size() < 2) return size_t{0};
  if (in[0] > 1) return Error::New("unsupported version: " + std::to_string(in[0]));
  // This bound is what makes the cast below land on one of the three named protocols.
  if (in[1] > 2) return Error::New("unexpected protocol " + std::to_string(in[1]));
  ConnectionRequest r;
  r.version = in[0];
  r.protocol = static_cast<Protocol>(in[1]);
  size_t used = 2;
  if (r.version == 1) {
    if (in.size() < 3) return size_t{0};
    if (in[2] > 1) return Error::New("invalid padding flag " + std::to_string(in[2]));
    r.padding = in[2] == 1;
    used = 3;
    if (r.padding) {
      if (in.size() < 5) return size_t{0};
      const size_t n = GetU16(&in[3]);
      // The padding is part of the request and must have arrived before it counts as read: 01 02
      // 01 00 03 needs three more bytes and then reports 8.
      if (in.size() < 5 + n) return size_t{0};
      used = 5 + n;
    }
  }
  // Written only once the request is complete, so a short input leaves the caller's value alone.
  out = r;
  return used;
}

Result<Bytes> EncodeAddress(const Socksaddr& a) {
  Bytes out;
  if (a.IsIP()) {
    IPAddr ip = a.addr.Unmap();
    // The type is chosen after Unmap, so the form on the wire follows the unmapped address and not
    // the one stored in the argument.
    if (ip.Is4()) {
      out.push_back(kAddrIPv4);
      auto b = ip.As4();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(kAddrIPv6);
      auto b = ip.As16();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else if (a.IsFqdn()) {
    // The length travels in one byte; a longer name would be cut to its low eight bits and shift
    // everything after it.
    if (a.fqdn.size() > 255) return Error::New("domain name too long: " + a.fqdn);
    out.push_back(kAddrFqdn);
    out.push_back(static_cast<uint8_t>(a.fqdn.size()));
    out.insert(out.end(), a.fqdn.begin(), a.fqdn.end());
  } else {
    return Error::New("invalid address");
  }
  PutU16(out, a.port);
  return out;
}

Result<size_t> DecodeAddress(std::span<const uint8_t> in, Socksaddr& out) {
  if (in.empty()) return size_t{0};
  size_t at = 1;
  switch (in[0]) {
    case kAddrIPv4: {
      if (in.size() < 1 + 4 + 2) return size_t{0};
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &in[1], 4);
      out = Socksaddr(IPAddr::From4(b), GetU16(&in[5]));
      return size_t{7};
    }
    case kAddrIPv6: {
      if (in.size() < 1 + 16 + 2) return size_t{0};
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &in[1], 16);
      out = Socksaddr(IPAddr::From16(b), GetU16(&in[17]));
      return size_t{19};
    }
    case kAddrFqdn: {
      if (in.size() < 2) return size_t{0};
      const size_t n = in[1];
      at = 2 + n;
      // Both the name and the port must be here: a 4-byte name takes 2 + 4 + 2 = 8 bytes.
      if (in.size() < at + 2) return size_t{0};
      std::string name(reinterpret_cast<const char*>(&in[2]), n);
      out = Socksaddr::FromHostPort(name, GetU16(&in[at]));
      return at + 2;
    }
    default:
      return Error::New("unknown address type " + std::to_string(in[0]));
  }
}

Result<Bytes> EncodeStreamRequest(const StreamRequest& r) {
  uint16_t flags = 0;
  if (r.udp) flags |= kFlagUDP;
  if (r.udp && r.packet_addr) flags |= kFlagPacketAddr;
  Bytes out;
  PutU16(out, flags);
  Socksaddr destination = r.destination;
  // With packet addresses each datagram names its own peer, so a destination may be absent. The
  // address form cannot express that and EncodeAddress would fail, so the multiplex destination
  // fills the field.
  if (!destination.IsValid() && r.udp && r.packet_addr) destination = Destination();
  auto addr = EncodeAddress(destination);
  if (!addr) return addr.error();
  out.insert(out.end(), addr->begin(), addr->end());
  return out;
}

Result<size_t> DecodeStreamRequest(std::span<const uint8_t> in, StreamRequest& out) {
  if (in.size() < 2) return size_t{0};
  const uint16_t flags = GetU16(in.data());
  Socksaddr destination;
  auto used = DecodeAddress(in.subspan(2), destination);
  if (!used || *used == 0) return used;
  out.udp = (flags & kFlagUDP) != 0;
  // The packet-address bit is dropped without the UDP bit, matching the encoder; other flag bits
  // are ignored.
  out.packet_addr = out.udp && (flags & kFlagPacketAddr) != 0;
  out.destination = std::move(destination);
  return 2 + *used;
}

Bytes EncodeStreamResponse(const Error& failure) {
  if (!failure) return Bytes{0};
  Bytes out{1};
  AppendText(out, failure.Text());
  return out;
}

Result<size_t> DecodeStreamResponse(std::span<const uint8_t> in, Error& remote) {
  if (in.empty()) return size_t{0};
  if (in[0] == 0) {
    remote = Error();
    return size_t{1};
  }
  if (in[0] != 1) return Error::New("invalid stream response status " + std::to_string(in[0]));
  return DecodeRefusal(in, remote);
}

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes ac 02.
void AppendUvarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

Result<size_t> DecodeUvarint(std::span<const uint8_t> in, uint64_t& out) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    // Nine bytes carry 63 bits, so the tenth can add only bit 63. A tenth byte above 1, which
    // includes one with its continuation bit set, is refused before it is shifted.
    if (i == 10 || (i == 9 && in[i] > 1)) return Error::New("varint overflows a 64-bit integer");
    v |= static_cast<uint64_t>(in[i] & 0x7f) << (7 * i);
    if ((in[i] & 0x80) == 0) {
      out = v;
      return i + 1;
    }
  }
  return size_t{0};
}

Result<Bytes> EncodePacketHeader(size_t length, const Socksaddr* address) {
  if (length > 0xffff) return Error::New("packet too large: " + std::to_string(length));
  Bytes out;
  if (address != nullptr) {
    auto a = EncodeAddress(*address);
    if (!a) return a.error();
    out = std::move(*a);
  }
  PutU16(out, static_cast<uint16_t>(length));
  return out;
}

Result<Bytes> EncodePacket(std::span<const uint8_t> payload, const Socksaddr* address) {
  auto out = EncodePacketHeader(payload.size(), address);
  if (!out) return out;
  out->insert(out->end(), payload.begin(), payload.end());
  return out;
}

Result<size_t> DecodePacket(std::span<const uint8_t> in, bool with_address, Bytes& payload,
                            Socksaddr* address) {
  size_t at = 0;
  Socksaddr from;
  if (with_address) {
    auto used = DecodeAddress(in, from);
    if (!used || *used == 0) return used;
    at = *used;
  }
  if (in.size() < at + 2) return size_t{0};
  const size_t n = GetU16(&in[at]);
  // Nothing is handed out until the whole datagram is here. The payload replaces the previous
  // contents of the caller's buffer, so it is not an accumulator.
  if (in.size() < at + 2 + n) return size_t{0};
  payload.assign(in.begin() + at + 2, in.begin() + at + 2 + n);
  if (address != nullptr) *address = from;
  return at + 2 + n;
}

Bytes EncodeBrutalRequest(uint64_t receive_rate) {
  Bytes out;
  PutU64(out, receive_rate);
  return out;
}

Result<size_t> DecodeBrutalRequest(std::span<const uint8_t> in, uint64_t& receive_rate) {
  if (in.size() < 8) return size_t{0};
  receive_rate = GetU64(in.data());
  return size_t{8};
}

// The status is the reverse of the stream response: here 1 means accepted and is followed by the
// rate, while 0 means refused and is followed by the text.
Bytes EncodeBrutalResponse(uint64_t receive_rate, const Error& refusal) {
  if (refusal) {
    Bytes out{0};
    AppendText(out, refusal.Text());
    return out;
  }
  Bytes out{1};
  PutU64(out, receive_rate);
  return out;
}

Result<size_t> DecodeBrutalResponse(std::span<const uint8_t> in, uint64_t& receive_rate, Error& remote) {
  if (in.empty()) return size_t{0};
  if (in[0] == 1) {
    if (in.size() < 9) return size_t{0};
    receive_rate = GetU64(&in[1]);
    remote = Error();
    return size_t{9};
  }
  if (in[0] != 0) return Error::New("invalid brutal response status " + std::to_string(in[0]));
  return DecodeRefusal(in, remote);
}

Bytes PaddingWriter::Frame(std::span<const uint8_t> payload) {
  if (framed_ >= kPaddingWrites) return Bytes(payload.begin(), payload.end());
  Bytes out;
  // The body runs at least once, so an empty write still spends one record. A write of 70,000
  // bytes becomes records of 65,535 and 4,465, each with its own padding.
  do {
    const size_t n = std::min(payload.size(), kMaxRecordPayload);
    const uint16_t pad = random_();
    PutU16(out, static_cast<uint16_t>(n));
    PutU16(out, pad);
    out.insert(out.end(), payload.begin(), payload.begin() + n);
    out.resize(out.size() + pad, 0);
    payload = payload.subspan(n);
    ++framed_;
  } while (!payload.empty() && framed_ < kPaddingWrites);
  // If the sixteenth record is used up in mid-write, the rest follows unframed in the same output.
  // The reader counts records and not writes, so it switches at the same byte.
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void PaddingReader::Feed(std::span<const uint8_t> in, Bytes& out) {
  while (!in.empty()) {
    // Payload is drained before padding, and both before the next header, which is their order on
    // the wire. One call may pass through many records or stop inside one.
    if (payload_left_ > 0) {
      const size_t n = std::min(payload_left_, in.size());
      out.insert(out.end(), in.begin(), in.begin() + n);
      payload_left_ -= n;
      in = in.subspan(n);
      continue;
    }
    if (padding_left_ > 0) {
      const size_t n = std::min(padding_left_, in.size());
      padding_left_ -= n;
      in = in.subspan(n);
      continue;
    }
    // The count rises when a header is read, so this test must come after the two above; ahead of
    // them it would pass the sixteenth record's padding through as data.
    if (records_ >= kPaddingWrites) {
      out.insert(out.end(), in.begin(), in.end());
      return;
    }
    const size_t n = std::min(sizeof(header_) - header_have_, in.size());
    std::memcpy(header_ + header_have_, in.data(), n);
    header_have_ += n;
    in = in.subspan(n);
    // A header can be split across calls; the bytes gathered so far wait in header_.
    if (header_have_ < sizeof(header_)) return;
    header_have_ = 0;
    payload_left_ = GetU16(header_);
    padding_left_ = GetU16(header_ + 2);
    ++records_;
  }
}

}  // namespace corvane::mux
