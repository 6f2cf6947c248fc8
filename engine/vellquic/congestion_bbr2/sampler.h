// Delivery-rate sampling and pacing for the BBRv2 sender: per-packet send
// state in a hash map, A0-candidate ack rates, the ack-height tracker and a
// token-bucket pacer at 1.25 times the pacing rate.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>

#include "engine/vellquic/congestion/sample_types.h"
#include "quic/congestion.h"

namespace corvane::vellquic::congestion_bbr2 {

using congestion::AckPoint;
using congestion::ConnectionStateOnSentPacket;
using congestion::SendTimeState;
using tarvo::quic::AckedPacketInfo;
using tarvo::quic::Bandwidth;
using tarvo::quic::ByteCount;
using tarvo::quic::Duration;
using tarvo::quic::kInfiniteBandwidth;
using tarvo::quic::kInvalidPacketNumber;
using tarvo::quic::LostPacketInfo;
using tarvo::quic::PacketNumber;
using tarvo::quic::Time;
using RoundTripCount = std::int64_t;

inline constexpr ByteCount kUnbounded = INT64_MAX;

// bytes * 1e9 / delta, then * 8; infinite for a non-positive delta.
using tarvo::quic::BandwidthFromDelta;
// bandwidth * duration / 8e9, saturating.
ByteCount BytesFromBandwidth(Bandwidth bandwidth, Duration duration);
// A gain times a bandwidth, truncated.
Bandwidth ScaleBandwidth(Bandwidth bandwidth, double gain);

// Unlike the BBRv1 senders' record of the same name, this one carries the
// largest bytes delivered since a packet left (SampleMaxInflight) for the
// in-flight bounds, and marks "no RTT sample" with 0 rather than infinity.
struct CongestionEventSample {
  Bandwidth SampleMaxBandwidth = 0;
  bool SampleIsAppLimited = false;
  Duration SampleRtt = 0;  // 0 = none
  ByteCount SampleMaxInflight = 0;
  SendTimeState LastPacketSendState;
  ByteCount ExtraAcked = 0;
};

// The fields of the shared ExtraAckedEvent, but with this sender's signed
// round count and an equality the ack-height filter needs to skip repeated
// estimates.
struct ExtraAckedSample {
  ByteCount extraAcked = 0;
  ByteCount bytesAcked = 0;
  Duration timeDelta = 0;
  RoundTripCount round = 0;
  bool operator==(const ExtraAckedSample&) const = default;
};

// Windowed max over rounds on extraAcked; a sample displaces an estimate
// only when strictly larger.
class ExtraAckedFilter {
 public:
  explicit ExtraAckedFilter(RoundTripCount window) : window_(window) {}
  void Update(const ExtraAckedSample& sample, RoundTripCount time);
  void Clear() {
    for (auto& e : estimates_) e.reset();
  }
  ByteCount Best() const { return estimates_[0] ? estimates_[0]->sample.extraAcked : 0; }
  std::optional<ExtraAckedSample> Get(int i) const {
    return estimates_[i] ? std::optional(estimates_[i]->sample) : std::nullopt;
  }

 private:
  struct Entry {
    ExtraAckedSample sample;
    RoundTripCount time = 0;
  };
  RoundTripCount window_;
  std::optional<Entry> estimates_[3];
};

class MaxAckHeightTracker {
 public:
  MaxAckHeightTracker(RoundTripCount window, double threshold) : filter_(window), threshold_(threshold) {}
  ByteCount Update(Bandwidth bandwidth, bool is_new_max, RoundTripCount round, PacketNumber last_sent,
                   PacketNumber last_acked, Time ack_time, ByteCount bytes_acked);
  ByteCount Best() const { return filter_.Best(); }
  bool OpenedEpoch() const { return opened_epoch_; }
  ExtraAckedFilter& Filter() { return filter_; }

 private:
  ExtraAckedFilter filter_;
  Time epoch_start_ = 0;
  ByteCount epoch_bytes_ = 0;
  PacketNumber last_sent_before_epoch_ = kInvalidPacketNumber;
  double threshold_;
  bool opened_epoch_ = false;
};

class BandwidthSampler {
 public:
  BandwidthSampler(bool overestimate_avoidance, bool choose_a0_point_fix, RoundTripCount ack_height_window);

  void OnPacketSent(Time sent_time, PacketNumber packet_number, ByteCount bytes, ByteCount bytes_in_flight,
                    bool is_retransmittable);
  CongestionEventSample OnCongestionEvent(Time ack_time, std::span<const AckedPacketInfo> acked,
                                          std::span<const LostPacketInfo> lost, Bandwidth max_bandwidth,
                                          Bandwidth upper_bound, RoundTripCount round);
  void RemovePacketsBelow(PacketNumber packet_number);
  void OnAppLimited() {
    is_app_limited_ = true;
    end_of_app_limited_phase_ = last_sent_packet_;
  }

  ByteCount TotalBytesAcked() const { return total_bytes_acked_; }
  ByteCount TotalBytesLost() const { return total_bytes_lost_; }
  ByteCount MaxAckHeight() const { return tracker_.Best(); }
  bool IsAppLimited() const { return is_app_limited_; }
  std::size_t Tracked() const { return records_.size(); }
  MaxAckHeightTracker& Tracker() { return tracker_; }

 private:
  // Unlike the BBRv1 senders' BandwidthSample, a send rate of 0 means "none"
  // (theirs start at infinity): OnPacketAcknowledged then takes the ack rate.
  struct Sample {
    Bandwidth bandwidth = 0;
    Duration rtt = 0;
    Bandwidth sendRate = 0;
    SendTimeState stateAtSend;
  };
  Sample OnPacketAcknowledged(Time ack_time, PacketNumber packet_number);

  ByteCount total_bytes_sent_ = 0;
  ByteCount total_bytes_acked_ = 0;
  ByteCount total_bytes_lost_ = 0;
  PacketNumber last_sent_packet_ = kInvalidPacketNumber;
  PacketNumber last_acked_packet_ = kInvalidPacketNumber;
  bool is_app_limited_ = true;
  PacketNumber end_of_app_limited_phase_ = kInvalidPacketNumber;
  Time last_acked_packet_ack_time_ = 0;
  ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  Time last_acked_packet_sent_time_ = 0;
  std::unordered_map<PacketNumber, ConnectionStateOnSentPacket> records_;
  MaxAckHeightTracker tracker_;
  std::optional<AckPoint> recent_ack_points_[2];
  std::deque<AckPoint> a0_candidates_;
  bool overestimate_avoidance_;
  bool choose_a0_point_fix_;
  ByteCount total_bytes_acked_after_last_ack_event_ = 0;
};

class Pacer {
 public:
  Pacer(ByteCount max_datagram_size, std::function<Bandwidth()> get_pacing_rate);
  ByteCount MaxBurstSize() const;
  ByteCount Budget(Time now) const;
  void SentPacket(Time send_time, ByteCount size);
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }

 private:
  std::uint64_t AdjustedRate() const;

  ByteCount budget_at_last_sent_ = 0;
  ByteCount max_datagram_size_;
  Time last_sent_time_ = 0;
  std::function<Bandwidth()> get_pacing_rate_;
};

}  // namespace corvane::vellquic::congestion_bbr2
