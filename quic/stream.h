#pragma once
// The streams of one connection: send buffers, receive reassembly, the
// stream counts both sides allow, and flow control per stream and for the
// whole connection. Frames come in through the On* calls; the Write* calls
// put what is due into the packet being built.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/packet_buffer.h"
#include "quic/config.h"
#include "quic/errors.h"
#include "quic/frame.h"
#include "quic/packet_writer.h"
#include "quic/range_set.h"
#include "quic/recovery.h"
#include "quic/transport_params.h"

namespace tarvo::quic {

inline bool IsBidiStream(uint64_t id) { return (id & 0x2) == 0; }
inline bool IsServerStream(uint64_t id) { return (id & 0x1) != 0; }

// The bytes of one stream's send side from the oldest unacknowledged one
// on, in fixed-size blocks at block-aligned stream offsets. Appending copies
// into the tail block and acknowledged blocks are let go from the front, so
// no byte is ever moved again and a bulk sender's buffer neither reallocates
// nor compacts. The receive side holds its in-order bytes in one too, let go
// as they are read. A view ends at its block's end; a frame that would cross it
// is cut there.
class SendBuffer {
 public:
  static constexpr size_t kDefaultBlock = 32 * 1024;
  explicit SendBuffer(size_t block = kDefaultBlock) : block_(block) {}
  SendBuffer(SendBuffer&&) noexcept = default;
  SendBuffer& operator=(SendBuffer&&) noexcept = default;

  uint64_t base() const { return base_; }  // offset of the first byte held
  uint64_t end() const { return end_; }
  size_t size() const { return size_t(end_ - base_); }
  bool empty() const { return end_ == base_; }
  void Append(std::span<const uint8_t> data);
  // Up to len bytes from offset (which must be held), as far as they lie in
  // one block; shorter than len at a block's end.
  std::span<const uint8_t> View(uint64_t offset, size_t len) const;
  // Forgets every byte below offset (clamped to what is held).
  void DropBelow(uint64_t offset);

 private:
  size_t block_;
  // Pooled, so a bulk sender's blocks are reused rather than returned to
  // the heap and faulted in again. blocks_[0] starts at first_block_ * block_.
  std::deque<PacketBuffer> blocks_;
  uint64_t first_block_ = 0;
  uint64_t base_ = 0, end_ = 0;
};

class Streams {
 public:
  struct ReadResult {
    size_t bytes = 0;
    bool fin = false;
  };

  // peer_params: the peer's transport parameters as the connection holds
  // them (they change during the handshake).
  Streams(const Config& config, bool server, const TransportParams& peer_params);

  // Local operations. Errors are what callers see.
  Result<uint64_t> Open(bool bidi);
  std::optional<uint64_t> Accept(bool bidi);
  // Open would succeed: the peer allows another stream of the kind.
  bool Openable(bool bidi) const { return bidi ? next_bidi_ < peer_max_bidi_ : next_uni_ < peer_max_uni_; }
  // A peer-opened stream may be waiting for Accept.
  bool Acceptable(bool bidi) const { return !(bidi ? accept_bidi_ : accept_uni_).empty(); }
  Result<size_t> Write(uint64_t id, std::span<const uint8_t> data, bool fin);
  Result<ReadResult> Read(uint64_t id, std::span<uint8_t> out);
  void Reset(uint64_t id, uint64_t code);
  void StopSending(uint64_t id, uint64_t code);
  bool Exists(uint64_t id) const { return streams_.count(id) != 0; }
  bool Readable(uint64_t id) const;
  // Room for want bytes, or for a quarter of the send buffer when want is
  // larger; true too once the stream is being reset.
  bool Writable(uint64_t id, size_t want = 1) const;

  // Frames from the peer.
  std::optional<TransportError> OnStream(const StreamFrame& f);
  std::optional<TransportError> OnResetStream(const ResetStreamFrame& f);
  std::optional<TransportError> OnStopSending(const StopSendingFrame& f);
  std::optional<TransportError> OnMaxStreamData(const MaxStreamDataFrame& f);
  std::optional<TransportError> OnStreamDataBlocked(const StreamDataBlockedFrame& f);
  void OnMaxData(const MaxDataFrame& f);
  void OnMaxStreams(const MaxStreamsFrame& f);
  // The peer's limits arrived (or, with early data, were remembered);
  // keep_higher keeps limits already above them.
  void ApplyPeerLimits(bool keep_higher);
  // The server refused early data: every stream starts over from its first
  // byte.
  void RestartSending();

  // Outcome of frames this side sent.
  void OnAcked(const SentFrame& r);
  void Requeue(const SentFrame& r);

  // MAX_DATA and MAX_STREAMS when due.
  void WriteLimits(PacketWriter& w);
  // RESET_STREAM, STOP_SENDING and MAX_STREAM_DATA of single streams.
  void WriteStreamControl(PacketWriter& w);
  // Stream data, retransmissions first, round robin from where the last
  // packet stopped.
  void WriteData(PacketWriter& w);

  // Grows whenever a stream changed in a way a waiter may care about.
  uint64_t changes() const { return changes_; }

 private:
  struct Stream {
    uint64_t id = 0;
    bool can_send = false, can_recv = false;
    // Send side.
    SendBuffer out;
    uint64_t sent_next = 0;
    bool fin_queued = false, fin_sent = false, fin_acked = false;
    RangeSet retx, acked;
    uint64_t send_max = 0;
    bool reset_queued = false, reset_done = false;
    uint64_t reset_code = 0;
    bool blocked_sent = false;
    // Receive side. What arrived in order from `read` on is appended to the
    // blocks of `ready` (its own offsets count from wherever it started: only
    // its size is tied to `read`), and read out of them, so an in-order frame
    // costs a copy and no allocation; what arrived beyond a gap waits in
    // `in`, by offset, until the gap fills.
    SendBuffer ready;
    std::map<uint64_t, std::vector<uint8_t>> in;
    uint64_t read = 0, highest = 0;
    std::optional<uint64_t> final_size;
    uint64_t recv_max = 0;
    bool max_data_queued = false;
    bool peer_reset = false;
    uint64_t peer_reset_code = 0;
    bool stop_queued = false, stop_done = false;
    uint64_t stop_code = 0;
    bool fin_read = false;
    bool peer_stopped = false;
    bool reset_read = false;
    uint64_t peer_stop_code = 0;
  };

  // A stream holds at most this many times stream_send_buffer, sent or not.
  static constexpr size_t kHeldPerSendBuffer = 8;
  bool Local(uint64_t id) const { return IsServerStream(id) == server_; }
  // How many more bytes a writer may add to s.
  size_t SendRoom(const Stream& s) const;
  // The end of the bytes held in order (read and unread).
  static uint64_t InOrderEnd(const Stream& s) { return s.read + s.ready.size(); }
  static void AppendInOrder(Stream& s, std::span<const uint8_t> data);
  // Forgets what was received and not read.
  static void DropReceived(Stream& s);
  Stream* GetOrOpenPeerStream(uint64_t id, std::optional<TransportError>& err);
  void MaybeFinish(uint64_t id);
  void MaybeQueueMaxData();
  void Bump() { ++changes_; }

  const Config& config_;
  bool server_;
  const TransportParams& peer_params_;
  std::map<uint64_t, Stream> streams_;
  uint64_t next_bidi_ = 0, next_uni_ = 0;  // our next stream index
  uint64_t peer_max_bidi_ = 0, peer_max_uni_ = 0;
  uint64_t max_bidi_in_ = 0, max_uni_in_ = 0;  // limits we advertise
  uint64_t opened_bidi_in_ = 0, opened_uni_in_ = 0;
  uint64_t closed_bidi_in_ = 0, closed_uni_in_ = 0;
  bool max_streams_bidi_queued_ = false, max_streams_uni_queued_ = false;
  std::deque<uint64_t> accept_bidi_, accept_uni_;
  uint64_t peer_max_data_ = 0, data_sent_ = 0;
  uint64_t max_data_in_ = 0, data_received_ = 0, data_read_ = 0;
  bool max_data_queued_ = false;
  std::set<uint64_t> stream_control_;  // streams with control frames to send
  uint64_t rr_cursor_ = 0;
  uint64_t changes_ = 0;
};

}  // namespace tarvo::quic
