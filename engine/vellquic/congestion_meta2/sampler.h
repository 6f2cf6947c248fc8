// Delivery-rate sampling for the BBR sender: per-packet send state, the
// ack-aggregation tracker and Nichols' windowed max filter.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/vellquic/congestion/sample_types.h"
#include "engine/vellquic/congestion/windowed_filter.h"
#include "quic/congestion.h"

namespace corvane::vellquic::congestion_meta2 {

using congestion::ConnectionStateOnSentPacket;
using congestion::ExtraAckedEvent;
using congestion::MaxExtraAckedEventFunc;
using congestion::SendTimeState;
using congestion::WindowedFilter;
using tarvo::quic::AckedPacketInfo;
using tarvo::quic::Bandwidth;
using tarvo::quic::ByteCount;
using tarvo::quic::Duration;
using tarvo::quic::kInfiniteBandwidth;
using tarvo::quic::kInfiniteDuration;
using tarvo::quic::kInvalidPacketNumber;
using tarvo::quic::LostPacketInfo;
using tarvo::quic::PacketNumber;
using tarvo::quic::Time;
using RoundTripCount = std::uint64_t;
using MaxFilter = congestion::MaxOf<Bandwidth>;

// bytes * 1e9 / delta, then * 8. Infinite for a non-positive delta.
using tarvo::quic::BandwidthFromDelta;
// bandwidth * delta / 8e9.
ByteCount BytesFromBandwidthAndTimeDelta(Bandwidth bandwidth, Duration delta);
// rtt * bandwidth / 8 / 1e9.
ByteCount BdpFromRttAndBandwidth(Duration rtt, Bandwidth bandwidth);

// Growable circular array: appending to a full ring doubles its capacity.
template <typename T>
class RingBuffer {
 public:
  // A capacity of 0 is allowed; the first PushBack grows it to 1.
  explicit RingBuffer(std::size_t capacity) : ring_(capacity) {}

  // Equal head and tail mean either empty or full, so full_ is set here to tell the two apart. The
  // growth check must come first: writing to a full ring would overwrite the oldest element, and
  // an empty vector would make the modulo divide by zero.
  void PushBack(T value) {
    if (full_ || ring_.empty()) Grow();
    ring_[tail_] = std::move(value);
    tail_ = (tail_ + 1) % ring_.size();
    full_ = tail_ == head_;
  }
  void PopFront() {
    if (Empty()) return;
    // Overwriting the slot lets go of whatever the old element held, since the slot itself stays
    // allocated.
    ring_[head_] = T{};
    head_ = (head_ + 1) % ring_.size();
    full_ = false;
  }
  // Neither Front nor At checks bounds. The caller must make sure the ring is not empty and that
  // the offset is below Len().
  T& Front() { return ring_[head_]; }
  T& At(std::size_t offset) { return ring_[(head_ + offset) % ring_.size()]; }
  std::size_t Len() const {
    if (full_) return ring_.size();
    // When the contents wrap, the size is added back: with 8 slots, head 6 and tail 2, the length
    // is 2 + 8 - 6 = 4.
    return tail_ >= head_ ? tail_ - head_ : tail_ + ring_.size() - head_;
  }
  bool Empty() const { return Len() == 0; }
  std::size_t Capacity() const { return ring_.size(); }
  void Clear() {
    while (!Empty()) PopFront();
  }

 private:
  // Moves the elements to the start of the new storage in logical order, which undoes any wrap.
  // Len() has to be read before ring_ is replaced, as it depends on the old size. From capacity 0
  // the loop runs zero times, so the modulo by old is not reached.
  void Grow() {
    std::size_t old = ring_.size();
    std::vector<T> next(old == 0 ? 1 : old * 2);
    std::size_t n = Len();
    for (std::size_t i = 0; i < n; ++i) next[i] = std::move(ring_[(head_ + i) % old]);
    ring_ = std::move(next);
    head_ = 0;
    tail_ = n;
    full_ = false;
  }

  std::vector<T> ring_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  bool full_ = false;
};

// One slot per packet number from the oldest kept to the newest recorded.
template <typename T>
class PacketNumberIndexedQueue {
 public:
  PacketNumberIndexedQueue() : entries_(256) {}

  // Accepts numbers only in rising order and fills skipped ones with absent slots, so that a
  // slot's offset always equals its distance from first_packet_. With 10 to 12 held, adding 15
  // pushes blanks for 13 and 14, while adding 12 again returns false. A long gap therefore costs
  // one slot per skipped number.
  bool Emplace(PacketNumber packet_number, T entry) {
    if (packet_number == kInvalidPacketNumber) return false;
    // With no entries present the numbering starts afresh at this packet, whatever came before.
    if (present_ == 0) {
      entries_.Clear();
      entries_.PushBack({true, std::move(entry)});
      present_ = 1;
      first_packet_ = packet_number;
      return true;
    }
    PacketNumber next = first_packet_ + static_cast<PacketNumber>(entries_.Len());
    if (packet_number < next) return false;
    for (PacketNumber pn = next; pn < packet_number; ++pn) entries_.PushBack({false, T{}});
    entries_.PushBack({true, std::move(entry)});
    ++present_;
    return true;
  }

  // Returns null for numbers out of range and for skipped ones. The pointer goes into the ring's
  // storage, so a later Emplace that grows the ring invalidates it.
  T* GetEntry(PacketNumber packet_number) {
    if (packet_number == kInvalidPacketNumber || present_ == 0 || packet_number < first_packet_)
      return nullptr;
    auto offset = static_cast<std::size_t>(packet_number - first_packet_);
    if (offset >= entries_.Len()) return nullptr;
    Slot& slot = entries_.At(offset);
    return slot.present ? &slot.entry : nullptr;
  }

  // Drops everything below packet_number but keeps that number itself, then trims absent slots so
  // the front is a present entry. With 10 and 12 present and 11 skipped, RemoveUpTo(11) leaves 12
  // in front.
  void RemoveUpTo(PacketNumber packet_number) {
    while (!entries_.Empty() && first_packet_ != kInvalidPacketNumber && first_packet_ < packet_number) {
      PopFrontSlot();
    }
    while (!entries_.Empty() && !entries_.Front().present) PopFrontSlot();
    if (entries_.Empty()) first_packet_ = kInvalidPacketNumber;
  }

  bool IsEmpty() const { return present_ == 0; }
  int NumberOfPresentEntries() const { return present_; }
  PacketNumber FirstPacket() const { return first_packet_; }
  std::size_t Capacity() const { return entries_.Capacity(); }

 private:
  struct Slot {
    bool present = false;
    T entry{};
  };
  // The queue must not be empty. The count has to be adjusted before the pop, which clears the
  // present flag, and first_packet_ advances in step so offsets stay right.
  void PopFrontSlot() {
    if (entries_.Front().present) --present_;
    entries_.PopFront();
    ++first_packet_;
  }

  RingBuffer<Slot> entries_;
  int present_ = 0;
  PacketNumber first_packet_ = kInvalidPacketNumber;
};

// bbr1 has the same two records with signed rates; here rates are the
// transport's unsigned Bandwidth, so the types differ and each keeps its own.
struct BandwidthSample {
  // Check state_at_send.is_valid before using the other fields; OnCongestionEvent skips samples
  // without it.
  Bandwidth bandwidth = 0;
  Duration rtt = 0;
  Bandwidth send_rate = kInfiniteBandwidth;
  SendTimeState state_at_send;
};

// The result of one ack and loss batch. The RTT starts at infinity so that the first real sample
// replaces it through std::min; a loss-only batch leaves it there.
struct CongestionEventSample {
  Bandwidth sample_max_bandwidth = 0;
  bool sample_is_app_limited = false;
  Duration sample_rtt = kInfiniteDuration;
  SendTimeState last_packet_send_state;
  ByteCount extra_acked = 0;
};

// Keeps a windowed maximum, counted in round trips, of the bytes acked beyond the expected rate.
class MaxAckHeightTracker {
 public:
  explicit MaxAckHeightTracker(RoundTripCount window_length)
      : max_ack_height_filter_(window_length, MaxExtraAckedEventFunc{}) {}

  ByteCount Update(Bandwidth bandwidth, bool is_new_max, RoundTripCount round, PacketNumber last_sent,
                   PacketNumber last_acked, Time ack_time, ByteCount bytes_acked);
  ByteCount Get() const { return max_ack_height_filter_.GetBest().extra_acked; }
  const WindowedFilter<ExtraAckedEvent, MaxExtraAckedEventFunc>& Filter() const {
    return max_ack_height_filter_;
  }

 private:
  WindowedFilter<ExtraAckedEvent, MaxExtraAckedEventFunc> max_ack_height_filter_;
  // Zero means that no epoch has begun, so the first Update opens one.
  Time aggregation_epoch_start_time_ = 0;
  ByteCount aggregation_epoch_bytes_ = 0;
  PacketNumber last_sent_packet_number_before_epoch_ = kInvalidPacketNumber;
  // At 1.0 an epoch lasts just as long as its bytes exceed the expected amount; a higher value
  // would end epochs sooner.
  double ack_aggregation_bandwidth_threshold_ = 1.0;
};

class BandwidthSampler {
 public:
  explicit BandwidthSampler(RoundTripCount max_ack_height_tracker_window_length);

  // bytes_in_flight must exclude the packet being sent, as its size is added for the snapshot and
  // a value of 0 signals a restart from idle.
  void OnPacketSent(Time sent_time, PacketNumber packet_number, ByteCount bytes, ByteCount bytes_in_flight,
                    bool is_retransmittable);
  CongestionEventSample OnCongestionEvent(Time ack_time, std::span<const AckedPacketInfo> acked,
                                          std::span<const LostPacketInfo> lost, Bandwidth max_bandwidth,
                                          Bandwidth upper_bound, RoundTripCount round_trip_count);
  SendTimeState OnPacketLost(PacketNumber packet_number, ByteCount bytes_lost);
  // Acks and losses do not erase records, so the owner has to call this to keep the map from
  // growing. An ack for a packet removed here adds no bytes and gives no sample.
  void RemoveObsoletePackets(PacketNumber least_unacked) { connection_state_map_.RemoveUpTo(least_unacked); }
  // Packets sent while the flag is set carry it in their snapshots. The marker is the newest
  // packet sent so far, so an ack for something sent later is needed to end the phase; calling
  // this again moves the marker forward.
  void OnAppLimited() {
    is_app_limited_ = true;
    end_of_app_limited_phase_ = last_sent_packet_;
  }

  ByteCount TotalBytesAcked() const { return total_bytes_acked_; }
  ByteCount TotalBytesLost() const { return total_bytes_lost_; }
  ByteCount TotalBytesSent() const { return total_bytes_sent_; }
  bool IsAppLimited() const { return is_app_limited_; }
  PacketNumber EndOfAppLimitedPhase() const { return end_of_app_limited_phase_; }
  PacketNumber LastSentPacket() const { return last_sent_packet_; }
  ByteCount MaxAckHeight() const { return max_ack_height_tracker_.Get(); }
  PacketNumberIndexedQueue<ConnectionStateOnSentPacket>& StateMap() { return connection_state_map_; }

 private:
  BandwidthSample OnPacketAcknowledged(Time ack_time, PacketNumber packet_number);
  ByteCount OnAckEventEnd(Bandwidth bandwidth, bool is_new_max, RoundTripCount round);

  ByteCount total_bytes_sent_ = 0;
  ByteCount total_bytes_acked_ = 0;
  ByteCount total_bytes_lost_ = 0;
  // This total and the two times below form one reference point. They are updated together, by an
  // ack or by a send from idle, and copied into each sent packet's record.
  ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  Time last_acked_packet_sent_time_ = 0;
  Time last_acked_packet_ack_time_ = 0;
  PacketNumber last_sent_packet_ = kInvalidPacketNumber;
  PacketNumber last_acked_packet_ = kInvalidPacketNumber;
  bool is_app_limited_ = false;
  PacketNumber end_of_app_limited_phase_ = kInvalidPacketNumber;
  PacketNumberIndexedQueue<ConnectionStateOnSentPacket> connection_state_map_;
  MaxAckHeightTracker max_ack_height_tracker_;
  // The acked total at the end of the last event that acked new bytes; subtracting it gives the
  // next event's share.
  ByteCount total_bytes_acked_after_last_ack_event_ = 0;
};

}  // namespace corvane::vellquic::congestion_meta2
