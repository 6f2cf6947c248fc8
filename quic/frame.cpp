/*
 * Converts QUIC frames between wire bytes and the Frame variant. DecodeFrame takes one frame off a
 * Reader and checks it, EncodeFrame appends one to a byte vector, and EncodedFrameSize tells in
 * advance how many bytes that will be. FrameType supplies the type value for encoding, including
 * the flag bits that say which optional fields follow, so its conditions must match those in
 * EncodeFrame. A change to a frame's layout has to be made in the decoder, the encoder and, for
 * the frames it sizes by hand, the size function. Payload fields are views, so the bytes behind
 * them must outlive the frame.
 */
#include "quic/frame.h"

#include <string>

#include "base/overloaded.h"

namespace tarvo::quic {
namespace {

// The type ends up in the error's frame_type, which tells the peer which frame was at fault; 0 is
// passed when the type itself could not be read.
TransportError Malformed(uint64_t type, const char* what) {
  return TransportError(TransportCode::kFrameEncodingError, std::string("malformed frame: ") + what, type);
}

}  // namespace

uint64_t FrameType(const Frame& f) {
  using namespace frame_type;
  // There is no catch-all lambda, so a new alternative in Frame does not compile until it is given
  // a type here. The lambdas must also agree on one return type, as std::visit requires.
  return std::visit(
      Overloaded{
          [](const PaddingFrame&) { return kPadding; },
          [](const PingFrame&) { return kPing; },
          [](const AckFrame& a) { return a.ecn ? kAckEcn : kAck; },
          [](const ResetStreamFrame&) { return kResetStream; },
          [](const StopSendingFrame&) { return kStopSending; },
          [](const CryptoFrame&) { return kCrypto; },
          [](const NewTokenFrame&) { return kNewToken; },
          [](const StreamFrame& s) {
            // The low three bits announce the layout: a frame with an offset of 5, a length and
            // fin gets kStream | 0x07. An offset of zero is left out of the frame and so leaves
            // its bit clear.
            uint64_t t = kStream;
            if (s.offset != 0) t |= 0x04;
            if (s.has_length) t |= 0x02;
            if (s.fin) t |= 0x01;
            return t;
          },
          [](const MaxDataFrame&) { return kMaxData; },
          [](const MaxStreamDataFrame&) { return kMaxStreamData; },
          [](const MaxStreamsFrame& m) { return m.bidi ? kMaxStreamsBidi : kMaxStreamsUni; },
          [](const DataBlockedFrame&) { return kDataBlocked; },
          [](const StreamDataBlockedFrame&) { return kStreamDataBlocked; },
          [](const StreamsBlockedFrame& s) { return s.bidi ? kStreamsBlockedBidi : kStreamsBlockedUni; },
          [](const NewConnectionIdFrame&) { return kNewConnectionId; },
          [](const RetireConnectionIdFrame&) { return kRetireConnectionId; },
          [](const PathChallengeFrame&) { return kPathChallenge; },
          [](const PathResponseFrame&) { return kPathResponse; },
          [](const ConnectionCloseFrame& c) {
            return c.application ? kConnectionCloseApp : kConnectionClose;
          },
          [](const HandshakeDoneFrame&) { return kHandshakeDone; },
          [](const DatagramFrame& d) { return d.has_length ? kDatagramLen : kDatagram; },
      },
      f);
}

// Acks must not ask for acks themselves, or two idle peers would keep acknowledging each other
// without end.
bool IsAckEliciting(const Frame& f) {
  return !std::holds_alternative<AckFrame>(f) && !std::holds_alternative<PaddingFrame>(f) &&
         !std::holds_alternative<ConnectionCloseFrame>(f);
}

// Returns nullopt on success. out is assigned only once a frame has passed its checks, so on an
// error it keeps its former value, but the reader may already have moved into the bad frame.
std::optional<TransportError> DecodeFrame(Reader& r, Frame& out) {
  using namespace frame_type;
  auto type_opt = r.Varint();
  if (!type_opt) return Malformed(0, "truncated type");
  const uint64_t type = *type_opt;

  // Shorthands that fail the whole frame on a short read.
  bool ok = true;
  // A failed read yields 0 and clears ok for good, so several fields can be read in a row and
  // tested once. The values mean nothing until ok has been checked.
  auto v = [&]() -> uint64_t {
    auto x = r.Varint();
    if (!x) {
      ok = false;
      return 0;
    }
    return *x;
  };
  // The length is compared in 64 bits before the cast to size_t, so a huge value is rejected
  // rather than cut down. Testing ok first keeps a length that failed to read from passing as an
  // empty payload.
  auto bytes = [&](uint64_t n) -> Bytes {
    if (!ok || n > r.remaining()) {
      ok = false;
      return {};
    }
    return *r.Bytes(size_t(n));
  };
  auto fail = [&]() { return Malformed(type, "truncated"); };

  if (type == kPadding) {
    // A run of padding becomes one frame. The count starts at 1 for the type byte already read: 00
    // 00 00 01 gives a length of 3 and leaves the 01 for the next call.
    size_t n = 1;
    while (!r.empty() && r.rest()[0] == 0) {
      r.Skip(1);
      ++n;
    }
    out = PaddingFrame{n};
    return std::nullopt;
  }
  if (type == kPing) {
    out = PingFrame{};
    return std::nullopt;
  }
  if (type == kAck || type == kAckEcn) {
    AckFrame a;
    uint64_t largest = v();
    a.ack_delay = v();
    uint64_t count = v();
    uint64_t first = v();
    if (!ok) return fail();
    // first counts the packets below largest in the same range, so a bigger value would wrap the
    // subtraction that gives smallest.
    if (first > largest) return Malformed(type, "first ack range below zero");
    // Checked before the reserve, so the peer's count cannot dictate the size of the allocation.
    if (count > kMaxAckRanges) return Malformed(type, "too many ack ranges");
    a.ranges.reserve(count + 1);
    uint64_t smallest = largest - first;
    a.ranges.push_back({smallest, largest});
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t gap = v();
      uint64_t len = v();
      if (!ok) return fail();
      // The next largest is smallest - gap - 2, and the range spans len more.
      if (smallest < gap + 2) return Malformed(type, "ack gap below zero");
      // Example: largest 100 and first 4 give 96 to 100; a gap of 1 and a length of 2 then give 93
      // as the next largest and the range 91 to 93. Packets 94 and 95 are missing, one more than
      // the gap says. Ranges therefore come out in descending order and never touch.
      uint64_t next_largest = smallest - gap - 2;
      if (len > next_largest) return Malformed(type, "ack range below zero");
      smallest = next_largest - len;
      a.ranges.push_back({smallest, next_largest});
    }
    if (type == kAckEcn) {
      EcnCounts e;
      e.ect0 = v();
      e.ect1 = v();
      e.ce = v();
      if (!ok) return fail();
      a.ecn = e;
    }
    out = std::move(a);
    return std::nullopt;
  }
  if (type == kResetStream) {
    // Braces evaluate their items from left to right, so the reads follow the wire order. Function
    // call parentheses would not guarantee that, and the struct's members must stay in this order
    // too.
    ResetStreamFrame f{v(), v(), v()};
    if (!ok) return fail();
    out = f;
    return std::nullopt;
  }
  if (type == kStopSending) {
    StopSendingFrame f{v(), v()};
    if (!ok) return fail();
    out = f;
    return std::nullopt;
  }
  if (type == kCrypto) {
    CryptoFrame f;
    f.offset = v();
    uint64_t len = v();
    f.data = bytes(len);
    if (!ok) return fail();
    // Both values come from varints below 2^62, so the sum cannot wrap in 64 bits before it is
    // compared.
    if (f.offset + len > kMaxVarint) return Malformed(type, "crypto data beyond 2^62");
    out = f;
    return std::nullopt;
  }
  if (type == kNewToken) {
    uint64_t len = v();
    NewTokenFrame f{bytes(len)};
    if (!ok) return fail();
    if (len == 0) return Malformed(type, "empty token");
    out = f;
    return std::nullopt;
  }
  if (type >= kStream && type <= kStream + 7) {
    StreamFrame f;
    f.stream_id = v();
    if (type & 0x04) f.offset = v();
    f.has_length = (type & 0x02) != 0;
    f.fin = (type & 0x01) != 0;
    if (!ok) return fail();
    // Without a length field the data runs to the end of the packet, so nothing can follow such a
    // frame.
    uint64_t len = f.has_length ? v() : r.remaining();
    f.data = bytes(len);
    if (!ok) return fail();
    if (f.offset + len > kMaxVarint) return Malformed(type, "stream data beyond 2^62");
    out = f;
    return std::nullopt;
  }
  if (type == kMaxData) {
    MaxDataFrame f{v()};
    if (!ok) return fail();
    out = f;
    return std::nullopt;
  }
  if (type == kMaxStreamData) {
    MaxStreamDataFrame f{v(), v()};
    if (!ok) return fail();
    out = f;
    return std::nullopt;
  }
  if (type == kMaxStreamsBidi || type == kMaxStreamsUni) {
    MaxStreamsFrame f{type == kMaxStreamsBidi, v()};
    if (!ok) return fail();
    // A stream id is a varint below 2^62 whose low two bits give its kind, which leaves 2^60
    // streams of each kind.
    if (f.maximum > (uint64_t{1} << 60)) return Malformed(type, "stream count beyond 2^60");
    out = f;
    return std::nullopt;
  }
  if (type == kDataBlocked) {
    DataBlockedFrame f{v()};
    if (!ok) return fail();
    out = f;
    return std::nullopt;
  }
  if (type == kStreamDataBlocked) {
    StreamDataBlockedFrame f{v(), v()};
    if (!ok) return fail();
    out = f;
    return std::nullopt;
  }
  if (type == kStreamsBlockedBidi || type == kStreamsBlockedUni) {
    StreamsBlockedFrame f{type == kStreamsBlockedBidi, v()};
    if (!ok) return fail();
    if (f.limit > (uint64_t{1} << 60)) return Malformed(type, "stream count beyond 2^60");
    out = f;
    return std::nullopt;
  }
  if (type == kNewConnectionId) {
    NewConnectionIdFrame f;
    f.sequence = v();
    f.retire_prior_to = v();
    if (!ok) return fail();
    // This length is a single byte and not a varint, so it bypasses the ok flag and needs its own
    // check.
    auto len = r.U8();
    if (!len) return fail();
    if (*len < 1 || *len > 20) return Malformed(type, "connection id length");
    f.connection_id = bytes(*len);
    Bytes token = bytes(16);
    if (!ok) return fail();
    std::copy(token.begin(), token.end(), f.reset_token.begin());
    // Equal values are allowed: the new id may retire all those before it, but not itself.
    if (f.retire_prior_to > f.sequence) return Malformed(type, "retire prior to beyond sequence");
    out = f;
    return std::nullopt;
  }
  if (type == kRetireConnectionId) {
    RetireConnectionIdFrame f{v()};
    if (!ok) return fail();
    out = f;
    return std::nullopt;
  }
  if (type == kPathChallenge || type == kPathResponse) {
    Bytes d = bytes(8);
    if (!ok) return fail();
    std::array<uint8_t, 8> a;
    // Copied into an array, so the frame does not refer to the packet buffer and can be kept after
    // it is gone.
    std::copy(d.begin(), d.end(), a.begin());
    if (type == kPathChallenge) {
      out = PathChallengeFrame{a};
    } else {
      out = PathResponseFrame{a};
    }
    return std::nullopt;
  }
  if (type == kConnectionClose || type == kConnectionCloseApp) {
    ConnectionCloseFrame f;
    f.application = type == kConnectionCloseApp;
    f.error_code = v();
    // The application form has no frame type field; reading one there would take the reason length
    // for it and shift the rest.
    if (!f.application) f.frame_type = v();
    uint64_t len = v();
    f.reason = bytes(len);
    if (!ok) return fail();
    out = f;
    return std::nullopt;
  }
  if (type == kHandshakeDone) {
    out = HandshakeDoneFrame{};
    return std::nullopt;
  }
  if (type == kDatagram || type == kDatagramLen) {
    DatagramFrame f;
    f.has_length = type == kDatagramLen;
    uint64_t len = f.has_length ? v() : r.remaining();
    f.data = bytes(len);
    if (!ok) return fail();
    out = f;
    return std::nullopt;
  }
  // QUIC frames have no common length field, so an unknown one cannot be skipped and decoding has
  // to stop.
  return Malformed(type, "unknown frame type");
}

// Appends to out and leaves what is already there. It does not validate: values the decoder would
// refuse are written as given.
void EncodeFrame(const Frame& f, std::vector<uint8_t>& out) {
  Writer w(out);
  uint64_t type = FrameType(f);
  if (auto* p = std::get_if<PaddingFrame>(&f)) {
    // The padding type is itself a zero byte, so length already includes it. Returning here keeps
    // the type write below from adding one more.
    out.insert(out.end(), p->length, 0);
    return;
  }
  w.Varint(type);
  std::visit(Overloaded{
                 [](const PaddingFrame&) {},
                 [](const PingFrame&) {},
                 [&](const AckFrame& a) {
                   // The range count below is size minus one, which would wrap for an empty list.
                   if (a.ranges.empty()) return;  // callers never build one
                   w.Varint(a.ranges[0].largest);
                   w.Varint(a.ack_delay);
                   w.Varint(a.ranges.size() - 1);
                   w.Varint(a.ranges[0].largest - a.ranges[0].smallest);
                   for (size_t i = 1; i < a.ranges.size(); ++i) {
                     // Undoes the decoder's arithmetic: 96 to 100 followed by 91 to 93 gives a gap
                     // of 96 - 93 - 2 = 1 and a length of 2. Ranges must be descending with at
                     // least one missing packet between them, or the subtraction wraps.
                     w.Varint(a.ranges[i - 1].smallest - a.ranges[i].largest - 2);
                     w.Varint(a.ranges[i].largest - a.ranges[i].smallest);
                   }
                   if (a.ecn) {
                     w.Varint(a.ecn->ect0);
                     w.Varint(a.ecn->ect1);
                     w.Varint(a.ecn->ce);
                   }
                 },
                 [&](const ResetStreamFrame& x) {
                   w.Varint(x.stream_id);
                   w.Varint(x.error_code);
                   w.Varint(x.final_size);
                 },
                 [&](const StopSendingFrame& x) {
                   w.Varint(x.stream_id);
                   w.Varint(x.error_code);
                 },
                 [&](const CryptoFrame& x) {
                   w.Varint(x.offset);
                   w.Varint(x.data.size());
                   w.Bytes(x.data);
                 },
                 [&](const NewTokenFrame& x) {
                   w.Varint(x.token.size());
                   w.Bytes(x.token);
                 },
                 [&](const StreamFrame& x) {
                   w.Varint(x.stream_id);
                   // Same condition as the 0x04 bit in FrameType; if the two differed, the
                   // receiver would read payload as an offset or the reverse.
                   if (x.offset != 0) w.Varint(x.offset);
                   // A frame without a length must be the last in its packet, since the receiver
                   // takes the remaining bytes as its data.
                   if (x.has_length) w.Varint(x.data.size());
                   w.Bytes(x.data);
                 },
                 [&](const MaxDataFrame& x) { w.Varint(x.maximum); },
                 [&](const MaxStreamDataFrame& x) {
                   w.Varint(x.stream_id);
                   w.Varint(x.maximum);
                 },
                 [&](const MaxStreamsFrame& x) { w.Varint(x.maximum); },
                 [&](const DataBlockedFrame& x) { w.Varint(x.limit); },
                 [&](const StreamDataBlockedFrame& x) {
                   w.Varint(x.stream_id);
                   w.Varint(x.limit);
                 },
                 [&](const StreamsBlockedFrame& x) { w.Varint(x.limit); },
                 [&](const NewConnectionIdFrame& x) {
                   w.Varint(x.sequence);
                   w.Varint(x.retire_prior_to);
                   w.U8(uint8_t(x.connection_id.size()));
                   w.Bytes(x.connection_id);
                   w.Bytes(x.reset_token);
                 },
                 [&](const RetireConnectionIdFrame& x) { w.Varint(x.sequence); },
                 [&](const PathChallengeFrame& x) { w.Bytes(x.data); },
                 [&](const PathResponseFrame& x) { w.Bytes(x.data); },
                 [&](const ConnectionCloseFrame& x) {
                   w.Varint(x.error_code);
                   if (!x.application) w.Varint(x.frame_type);
                   w.Varint(x.reason.size());
                   w.Bytes(x.reason);
                 },
                 [](const HandshakeDoneFrame&) {},
                 [&](const DatagramFrame& x) {
                   if (x.has_length) w.Varint(x.data.size());
                   w.Bytes(x.data);
                 },
             },
             f);
}

// Must agree exactly with what EncodeFrame writes, since a packet filled by these sizes would
// otherwise come out too long or too short.
size_t EncodedFrameSize(const Frame& f) {
  // Frames are small apart from their payload views; encode the header part
  // and add the payload length. The scratch buffer keeps its capacity, so
  // sizing the frames of every packet built allocates nothing.
  thread_local std::vector<uint8_t> tmp;
  tmp.clear();
  if (auto* s = std::get_if<StreamFrame>(&f)) {
    StreamFrame h = *s;
    // Only the view is cleared, on a copy; offset, fin and has_length stay, so the type and the
    // header fields are the real ones.
    h.data = {};
    EncodeFrame(h, tmp);
    // The emptied frame already holds one byte for a length of 0, so only the difference is added.
    // For 1,000 bytes of data the length takes two bytes, so this is 1.
    size_t len_field = s->has_length ? VarintSize(s->data.size()) - 1 : 0;
    return tmp.size() + len_field + s->data.size();
  }
  if (auto* d = std::get_if<DatagramFrame>(&f)) {
    // The leading 1 is the type, which fits a one-byte varint, as it does for crypto frames below.
    return 1 + (d->has_length ? VarintSize(d->data.size()) : 0) + d->data.size();
  }
  if (auto* c = std::get_if<CryptoFrame>(&f)) {
    return 1 + VarintSize(c->offset) + VarintSize(c->data.size()) + c->data.size();
  }
  EncodeFrame(f, tmp);
  return tmp.size();
}

}  // namespace tarvo::quic
