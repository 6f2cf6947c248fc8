#pragma once
// Every QUIC v1 frame and the DATAGRAM frame: typed records, a decoder that
// checks each field against the wire limits, and an encoder. Payload fields
// are views into the packet being decoded or the data being sent.

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quic/errors.h"
#include "quic/varint.h"

namespace tarvo::quic {

using Bytes = std::span<const uint8_t>;

struct PaddingFrame {
  size_t length = 1;  // consecutive padding bytes, decoded as one frame
};
struct PingFrame {};

struct AckRange {
  uint64_t smallest = 0;
  uint64_t largest = 0;  // inclusive
  bool operator==(const AckRange&) const = default;
};
struct EcnCounts {
  uint64_t ect0 = 0, ect1 = 0, ce = 0;
  bool operator==(const EcnCounts&) const = default;
};
// The ranges of an ACK frame. Most ACKs carry a few, which are kept in the
// frame itself: an ACK built or read per packet then allocates nothing.
class AckRanges {
 public:
  static constexpr size_t kInline = 4;
  using value_type = AckRange;
  using const_iterator = const AckRange*;
  using iterator = const AckRange*;
  using const_reverse_iterator = std::reverse_iterator<const AckRange*>;

  AckRanges() = default;
  AckRanges(std::initializer_list<AckRange> ranges) {
    for (const auto& r : ranges) push_back(r);
  }
  AckRanges(const std::vector<AckRange>& ranges) {  // NOLINT(google-explicit-constructor)
    for (const auto& r : ranges) push_back(r);
  }

  void push_back(const AckRange& r) {
    if (!spilled_ && size_ < kInline) {
      inline_[size_++] = r;
      return;
    }
    if (!spilled_) {
      heap_.assign(inline_.begin(), inline_.begin() + size_);
      spilled_ = true;
    }
    heap_.push_back(r);
    ++size_;
  }
  void reserve(size_t n) {
    if (n <= kInline || spilled_) return;
    heap_.reserve(n);
    heap_.assign(inline_.begin(), inline_.begin() + size_);
    spilled_ = true;
  }
  void clear() {
    heap_.clear();
    spilled_ = false;
    size_ = 0;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const AckRange* data() const { return spilled_ ? heap_.data() : inline_.data(); }
  const AckRange& operator[](size_t i) const { return data()[i]; }
  const AckRange& front() const { return data()[0]; }
  const AckRange* begin() const { return data(); }
  const AckRange* end() const { return data() + size_; }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  bool operator==(const AckRanges& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

 private:
  std::array<AckRange, kInline> inline_{};
  std::vector<AckRange> heap_;
  size_t size_ = 0;
  bool spilled_ = false;
};

struct AckFrame {
  // Ranges in descending order, non-overlapping, not adjacent.
  AckRanges ranges;
  uint64_t ack_delay = 0;  // encoded units (before the exponent is applied)
  std::optional<EcnCounts> ecn;
  uint64_t Largest() const { return ranges.empty() ? 0 : ranges.front().largest; }
};
struct ResetStreamFrame {
  uint64_t stream_id = 0, error_code = 0, final_size = 0;
};
struct StopSendingFrame {
  uint64_t stream_id = 0, error_code = 0;
};
struct CryptoFrame {
  uint64_t offset = 0;
  Bytes data;
};
struct NewTokenFrame {
  Bytes token;
};
struct StreamFrame {
  uint64_t stream_id = 0;
  uint64_t offset = 0;
  Bytes data;
  bool fin = false;
  // Encoding only: false omits the length field, so the frame runs to the end
  // of the packet.
  bool has_length = true;
};
struct MaxDataFrame {
  uint64_t maximum = 0;
};
struct MaxStreamDataFrame {
  uint64_t stream_id = 0, maximum = 0;
};
struct MaxStreamsFrame {
  bool bidi = true;
  uint64_t maximum = 0;
};
struct DataBlockedFrame {
  uint64_t limit = 0;
};
struct StreamDataBlockedFrame {
  uint64_t stream_id = 0, limit = 0;
};
struct StreamsBlockedFrame {
  bool bidi = true;
  uint64_t limit = 0;
};
struct NewConnectionIdFrame {
  uint64_t sequence = 0, retire_prior_to = 0;
  Bytes connection_id;
  std::array<uint8_t, 16> reset_token{};
};
struct RetireConnectionIdFrame {
  uint64_t sequence = 0;
};
struct PathChallengeFrame {
  std::array<uint8_t, 8> data{};
};
struct PathResponseFrame {
  std::array<uint8_t, 8> data{};
};
struct ConnectionCloseFrame {
  bool application = false;  // 0x1d
  uint64_t error_code = 0;
  uint64_t frame_type = 0;  // transport close only
  Bytes reason;
};
struct HandshakeDoneFrame {};
struct DatagramFrame {
  Bytes data;
  bool has_length = true;  // encoding only, as for StreamFrame
};

using Frame = std::variant<PaddingFrame, PingFrame, AckFrame, ResetStreamFrame, StopSendingFrame, CryptoFrame,
                           NewTokenFrame, StreamFrame, MaxDataFrame, MaxStreamDataFrame, MaxStreamsFrame,
                           DataBlockedFrame, StreamDataBlockedFrame, StreamsBlockedFrame,
                           NewConnectionIdFrame, RetireConnectionIdFrame, PathChallengeFrame,
                           PathResponseFrame, ConnectionCloseFrame, HandshakeDoneFrame, DatagramFrame>;

namespace frame_type {
inline constexpr uint64_t kPadding = 0x00, kPing = 0x01, kAck = 0x02, kAckEcn = 0x03, kResetStream = 0x04,
                          kStopSending = 0x05, kCrypto = 0x06, kNewToken = 0x07, kStream = 0x08,
                          kMaxData = 0x10, kMaxStreamData = 0x11, kMaxStreamsBidi = 0x12,
                          kMaxStreamsUni = 0x13, kDataBlocked = 0x14, kStreamDataBlocked = 0x15,
                          kStreamsBlockedBidi = 0x16, kStreamsBlockedUni = 0x17, kNewConnectionId = 0x18,
                          kRetireConnectionId = 0x19, kPathChallenge = 0x1a, kPathResponse = 0x1b,
                          kConnectionClose = 0x1c, kConnectionCloseApp = 0x1d, kHandshakeDone = 0x1e,
                          kDatagram = 0x30, kDatagramLen = 0x31;
}

// The wire type of a frame record (for STREAM and DATAGRAM, with its flag bits).
uint64_t FrameType(const Frame& f);

// True for frames that make a packet ack-eliciting (all but ACK, PADDING and
// CONNECTION_CLOSE).
bool IsAckEliciting(const Frame& f);

// Decodes one frame at the reader. On failure returns the transport error
// to close with (FRAME_ENCODING_ERROR for malformed or unknown frames) and
// the reader position is unspecified.
std::optional<TransportError> DecodeFrame(Reader& r, Frame& out);

// Appends the encoding of f.
void EncodeFrame(const Frame& f, std::vector<uint8_t>& out);

// Encoded size of f, without encoding it.
size_t EncodedFrameSize(const Frame& f);

// Largest ack-range count accepted in one frame; more
// is treated as an attack.
inline constexpr uint64_t kMaxAckRanges = 1024;

}  // namespace tarvo::quic
