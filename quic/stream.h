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
// on. Acknowledged bytes are dropped at once without moving the rest; the
// storage is compacted only when the dropped prefix outgrows what is still
// held, so each byte is moved at most once however the acknowledgements
// arrive.
class SendBuffer {
 public:
  uint64_t base() const { return base_; }  // offset of the first byte held
  uint64_t end() const { return base_ + size(); }
  size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }
  void Append(std::span<const uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
  // Bytes [offset, offset + len), which must be held.
  std::span<const uint8_t> View(uint64_t offset, size_t len) const {
    return std::span<const uint8_t>(bytes_).subspan(head_ + size_t(offset - base_), len);
  }
  // Forgets every byte below offset (clamped to what is held).
  void DropBelow(uint64_t offset);

 private:
  std::vector<uint8_t> bytes_;
  size_t head_ = 0;  // index of base_ in bytes_
  uint64_t base_ = 0;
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
  Result<size_t> Write(uint64_t id, std::span<const uint8_t> data, bool fin);
  Result<ReadResult> Read(uint64_t id, std::span<uint8_t> out);
  void Reset(uint64_t id, uint64_t code);
  void StopSending(uint64_t id, uint64_t code);
  bool Exists(uint64_t id) const { return streams_.count(id) != 0; }
  bool Readable(uint64_t id) const;
  bool Writable(uint64_t id) const;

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
    // Receive side.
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

  bool Local(uint64_t id) const { return IsServerStream(id) == server_; }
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
