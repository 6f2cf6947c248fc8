#pragma once
// Loss recovery of one connection: the packets in flight in each packet
// number space, loss detection by packet and time thresholds, the probe
// timeout, RTT samples, and every call into the congestion sender, in the
// order congestion.h lays down.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quic/congestion.h"
#include "quic/errors.h"
#include "quic/frame.h"
#include "quic/rtt.h"

namespace tarvo::quic {

enum PacketSpace : int { kInitialSpace = 0, kHandshakeSpace = 1, kAppSpace = 2 };

// A frame a sent packet carried that must go again if the packet is lost,
// or whose acknowledgement changes state.
struct SentFrame {
  enum Kind : uint8_t {
    kCrypto,
    kStream,
    kMaxData,
    kMaxStreamData,
    kMaxStreamsBidi,
    kMaxStreamsUni,
    kResetStream,
    kStopSending,
    kNewCid,
    kRetireCid,
    kHandshakeDone,
    kAckOfAck,
    kPathChallenge
  };
  Kind kind;
  uint64_t a = 0, b = 0, c = 0;  // stream id or sequence, offset, length
  bool fin = false;
};

struct SentPacket {
  Time time = 0;
  size_t size = 0;
  bool ack_eliciting = false;
  bool in_flight = false;
  bool mtu_probe = false;
};

// A FIFO over a power-of-two ring that grows by doubling and never
// shrinks, so a connection in its steady state allocates nothing per packet.
template <class T>
class Ring {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return items_[(head_ + i) & (items_.size() - 1)]; }
  const T& operator[](size_t i) const { return items_[(head_ + i) & (items_.size() - 1)]; }
  T& front() { return (*this)[0]; }
  void push_back(const T& v) {
    if (size_ == items_.size()) Grow();
    items_[(head_ + size_) & (items_.size() - 1)] = v;
    ++size_;
  }
  void pop_front() {
    head_ = (head_ + 1) & (items_.size() - 1);
    --size_;
  }
  void clear() { head_ = size_ = 0; }

 private:
  void Grow() {
    std::vector<T> bigger(items_.empty() ? 16 : 2 * items_.size());
    for (size_t i = 0; i < size_; ++i) bigger[i] = (*this)[i];
    items_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> items_;
  size_t head_ = 0, size_ = 0;
};

// The packets of one space still in flight, indexed by their offset from
// the oldest one kept. Packets that did not count in flight leave a dead
// slot; acknowledged and lost ones die where they are and the front is
// trimmed, so lookups are by index and nothing is allocated per packet.
class SentPacketStore {
 public:
  struct Entry {
    SentPacket packet;
    uint64_t frames_begin = 0;  // absolute index into the frame ring
    uint32_t frames_count = 0;
    bool live = false;
  };

  // pn must be above every packet number added before.
  void Add(uint64_t pn, const SentPacket& p, std::span<const SentFrame> frames);
  // The live entry for pn, or null.
  Entry* Find(uint64_t pn);
  // Appends the entry's frames to out.
  void CopyFrames(const Entry& e, std::vector<SentFrame>& out) const;
  // Forgets the live entry for pn (from Find).
  void Remove(uint64_t pn);
  void Clear();

  bool empty() const { return live_ == 0; }
  size_t count() const { return live_; }
  // Smallest packet number kept; the store must not be empty.
  uint64_t Lowest() const { return base_; }
  // One past the packet numbers the slots cover.
  uint64_t End() const { return base_ + slots_.size(); }

  // Calls f(pn, entry) for live entries in [from, to], ascending; f returns
  // false to stop. f must not add to the store; it may Remove the entry it
  // was handed.
  template <class F>
  void ForEach(uint64_t from, uint64_t to, F&& f) {
    for (uint64_t pn = std::max(from, base_); pn <= to && pn < End(); ++pn) {
      Entry& e = slots_[size_t(pn - base_)];
      if (e.live && !f(pn, e)) break;
    }
  }

 private:
  void Trim();

  Ring<Entry> slots_;
  uint64_t base_ = 0;  // packet number of slots_[0]
  Ring<SentFrame> frames_;
  uint64_t frames_base_ = 0;  // absolute index of frames_[0]
  uint64_t frames_end_ = 0;   // absolute index past the last frame
  size_t live_ = 0;
};

// What recovery hands back to the connection: frames of packets
// acknowledged, lost, or to repeat in a probe.
class RecoveryDelegate {
 public:
  virtual ~RecoveryDelegate() = default;
  virtual void OnPacketAcked(PacketSpace space, const SentPacket& p, std::span<const SentFrame> frames) = 0;
  // Every packet declared lost, path-MTU probes included.
  virtual void OnPacketLost(PacketSpace space, const SentPacket& p, std::span<const SentFrame> frames) = 0;
  // Frames a probe time-out sends again, or that early data rejected by the
  // server sends again in 1-RTT packets; the packets stay where they are.
  virtual void Requeue(PacketSpace space, std::span<const SentFrame> frames) = 0;
};

// Connection facts the loss and probe timers depend on.
struct TimerInputs {
  bool server = false;
  bool handshake_complete = false;
  bool handshake_confirmed = false;
  // The server may not send until the client sends more (anti-amplification).
  bool amplification_blocked = false;
  bool handshake_keys = false;  // handshake packets can be sent
  Time last_activity = 0;
};

class Recovery {
 public:
  explicit Recovery(std::unique_ptr<CongestionControl> cc);
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  // Installs a sender; it gets the RTT estimator before anything else.
  void SetCongestionControl(std::unique_ptr<CongestionControl> cc);
  CongestionControl* congestion() const { return cc_.get(); }
  RttStats& rtt() { return rtt_; }
  const RttStats& rtt() const { return rtt_; }
  ByteCount bytes_in_flight() const { return bytes_in_flight_; }

  uint64_t next_packet_number(PacketSpace s) const { return spaces_[s].next_pn; }
  int64_t largest_acked(PacketSpace s) const { return spaces_[s].largest_acked; }
  // Probe packets the space still owes after a probe time-out.
  int probes(PacketSpace s) const { return spaces_[s].probes; }
  void OnProbeSent(PacketSpace s) {
    if (spaces_[s].probes > 0) --spaces_[s].probes;
  }
  const SentPacketStore& sent(PacketSpace s) const { return spaces_[s].sent; }

  // Before building a datagram: whether the window allows sending and
  // whether pacing holds it back (then pacing_wait is the time to retry).
  struct Allowance {
    bool window_open = false;
    bool blocked = false;
  };
  Allowance CheckSend(Time now);
  Time pacing_wait() const { return pacing_wait_; }
  void OnPacingTimer(Time now) {
    if (pacing_wait_ && pacing_wait_ <= now) pacing_wait_ = 0;
  }
  // Nothing to send although the sender would allow it: reported once until
  // something goes out again.
  void OnNothingToSend(bool could_send);
  void OnSomethingSent() { app_limited_reported_ = false; }

  // Every packet sent, ack-only ones included; pn is the space's next.
  void OnPacketSent(PacketSpace s, uint64_t pn, const SentPacket& p, std::span<const SentFrame> frames,
                    Time now);
  // An ACK frame; ack_delay is the peer's delay already decoded and capped.
  std::optional<TransportError> OnAck(PacketSpace s, const AckFrame& ack, Duration ack_delay, Time now,
                                      RecoveryDelegate& d);
  // Earliest loss or probe deadline (kInfiniteTime: none).
  Time LossTimer(const TimerInputs& in) const;
  // Runs the timer that fired. True when it was a probe time-out.
  bool OnLossTimeout(Time now, const TimerInputs& in, RecoveryDelegate& d);
  void SetMaxDatagramSize(size_t size) { cc_->SetMaxDatagramSize(ByteCount(size)); }

  // The space's keys are gone: its packets no longer count.
  void Discard(PacketSpace s);
  bool discarded(PacketSpace s) const { return spaces_[s].discarded; }
  // A Retry: the client's Initial packets never arrived anywhere.
  void ForgetSent(PacketSpace s);
  // The server refused early data: no 0-RTT packet counts as in flight or
  // lost, and what they carried goes again.
  void ForgetRejectedEarlyData(RecoveryDelegate& d);

  // Grows whenever acknowledgements or timers changed something.
  uint64_t changes() const { return changes_; }

 private:
  struct Space {
    SentPacketStore sent;
    uint64_t next_pn = 0;
    int64_t largest_acked = -1;
    Time loss_time = 0;
    Time last_eliciting_sent = 0;
    int probes = 0;
    int eliciting_in_flight = 0;
    bool discarded = false;
  };
  // A packet taken out of the store with its frames copied to scratch.
  struct Removed {
    uint64_t pn;
    SentPacket packet;
    size_t frames_begin, frames_count;
  };

  void Take(Space& sp, uint64_t pn, SentPacketStore::Entry& e, std::vector<Removed>& to);
  void DetectLost(PacketSpace s, Time now);
  void ReportLost(PacketSpace s, RecoveryDelegate& d);
  std::span<const SentFrame> FramesOf(const Removed& r) const {
    return std::span<const SentFrame>(scratch_frames_).subspan(r.frames_begin, r.frames_count);
  }

  RttStats rtt_;
  std::unique_ptr<CongestionControl> cc_;
  CongestionControlEx* ccx_ = nullptr;
  std::array<Space, 3> spaces_;
  ByteCount bytes_in_flight_ = 0;
  int pto_count_ = 0;
  Time pacing_wait_ = 0;
  bool app_limited_reported_ = false;
  uint64_t changes_ = 0;
  // Scratch kept between calls so acknowledgements allocate nothing once
  // the connection has warmed up.
  std::vector<Removed> acked_, lost_;
  std::vector<SentFrame> scratch_frames_;
  std::vector<AckedPacketInfo> acked_info_;
  std::vector<LostPacketInfo> lost_info_;
};

}  // namespace tarvo::quic
