/*
 * Decides how many bytes a connection may have in flight, growing the window on acks and cutting
 * it on loss, by either CUBIC or Reno rules. CubicSender owns the window and the slow start
 * threshold; it asks HybridSlowStart when rising delay should end slow start, and Cubic for the
 * window after an ack or a loss. Sent packet numbers mark where a recovery period and a round of
 * RTT samples end, so sends must be reported before their acks and losses. The pacer reads its
 * rate back from the window and the smoothed RTT.
 */
#include "quic/cubic_sender.h"

#include <algorithm>
#include <cmath>

namespace tarvo::quic {

namespace {

// The CUBIC curve is computed for a fixed 1280-byte datagram whatever the
// connection's size.
constexpr ByteCount kCubicDatagramSize = 1280;
// Time on the curve runs in units of 1/1024 s, so its cube carries 30 of these 40 bits. The other
// 10 turn 410 into 410/1024, about 0.4, CUBIC's usual constant.
constexpr int kCubeScale = 40;
constexpr std::int64_t kCubeCongestionWindowScale = 410;
// Inverse of the curve's scale, used to turn a distance in bytes into a cubed time. The integer
// divisions give 2095105.
constexpr std::int64_t kCubeFactor =
    (std::int64_t{1} << kCubeScale) / kCubeCongestionWindowScale / kCubicDatagramSize;
constexpr float kDefaultCubicBeta = 0.7f;
constexpr float kBetaLastMax = 0.85f;
constexpr double kRenoBeta = 0.7;
constexpr ByteCount kMaxCongestionWindowPackets = 20000;
constexpr ByteCount kMinCongestionWindowPackets = 2;

// The first 8 RTT samples of a round are judged against the minimum RTT plus an eighth of it, with
// that margin held between 4 and 16 ms.
constexpr std::uint32_t kHybridStartMinSamples = 8;
constexpr int kHybridStartDelayFactorExp = 3;
constexpr std::int64_t kHybridStartDelayMinThresholdUs = 4000;
constexpr std::int64_t kHybridStartDelayMaxThresholdUs = 16000;
constexpr ByteCount kHybridStartLowWindow = 16;

}  // namespace

// Looks for a growing queue by comparing the lowest RTT of the round's first samples with the
// connection's minimum. A new round records the last packet sent, whose ack will mark its end.
bool HybridSlowStart::ShouldExitSlowStart(Duration latest_rtt, Duration min_rtt,
                                          ByteCount congestion_window_packets) {
  if (!started_) {
    end_packet_number_ = last_sent_packet_number_;
    current_min_rtt_ = 0;
    rtt_sample_count_ = 0;
    started_ = true;
  }
  if (hystart_found_) return true;
  ++rtt_sample_count_;
  if (rtt_sample_count_ <= kHybridStartMinSamples) {
    // Zero means that no sample has been taken in this round.
    if (current_min_rtt_ == 0 || current_min_rtt_ > latest_rtt) current_min_rtt_ = latest_rtt;
  }
  if (rtt_sample_count_ == kHybridStartMinSamples) {
    // A minimum RTT of 100 ms gives a margin of 12.5 ms, so a round minimum above 112.5 ms ends
    // slow start. At 20 ms the eighth is only 2.5 ms and is raised to 4.
    std::int64_t threshold_us = (min_rtt / kMicrosecond) >> kHybridStartDelayFactorExp;
    threshold_us = std::min(threshold_us, kHybridStartDelayMaxThresholdUs);
    threshold_us = std::max(threshold_us, kHybridStartDelayMinThresholdUs);
    if (current_min_rtt_ > min_rtt + threshold_us * kMicrosecond) hystart_found_ = true;
  }
  return congestion_window_packets >= kHybridStartLowWindow && hystart_found_;
}

// Backs off as if only one of the emulated connections saw the loss: 0.7 for one, 0.85 for two.
float Cubic::Beta() const {
  return (static_cast<float>(num_connections_) - 1 + kDefaultCubicBeta) /
         static_cast<float>(num_connections_);
}

float Cubic::BetaLastMax() const {
  return (static_cast<float>(num_connections_) - 1 + kBetaLastMax) / static_cast<float>(num_connections_);
}

// Reno-style growth factor that balances the gentler cutback given by Beta; for one connection 3 *
// 0.3 / 1.7, about 0.53.
float Cubic::Alpha() const {
  float b = Beta();
  auto n = static_cast<float>(num_connections_);
  return 3 * n * n * (1 - b) / (1 + b);
}

void Cubic::Reset() {
  // Zero means no epoch is running; the next ack starts one.
  epoch_ = 0;
  last_max_congestion_window_ = 0;
  acked_bytes_count_ = 0;
  estimated_tcp_congestion_window_ = 0;
  origin_point_congestion_window_ = 0;
  time_to_origin_point_ = 0;
}

ByteCount Cubic::CongestionWindowAfterPacketLoss(ByteCount current) {
  // A loss clearly below the previous peak suggests that capacity has shrunk, so a lower peak is
  // remembered. With a peak of 100000 and a window of 80000, about 68000 is stored and about 56000
  // returned.
  if (current + kCubicDatagramSize < last_max_congestion_window_) {
    last_max_congestion_window_ = static_cast<ByteCount>(BetaLastMax() * static_cast<float>(current));
  } else {
    last_max_congestion_window_ = current;
  }
  epoch_ = 0;
  return static_cast<ByteCount>(static_cast<float>(current) * Beta());
}

ByteCount Cubic::CongestionWindowAfterAck(ByteCount acked, ByteCount current, Duration delay_min,
                                          Time event_time) {
  acked_bytes_count_ += acked;
  // The first ack after a reset or loss anchors a new curve: its plateau is the remembered peak,
  // or the current window if that is not lower.
  if (epoch_ == 0) {
    epoch_ = event_time;
    acked_bytes_count_ = acked;
    estimated_tcp_congestion_window_ = current;
    if (last_max_congestion_window_ > current) {
      // Time needed to climb back to the peak. From 56000 to 80000 bytes it is 3690 units, about
      // 3.6 s.
      time_to_origin_point_ = static_cast<std::uint32_t>(
          std::cbrt(static_cast<double>(kCubeFactor * (last_max_congestion_window_ - current))));
      origin_point_congestion_window_ = last_max_congestion_window_;
    } else {
      time_to_origin_point_ = 0;
      origin_point_congestion_window_ = current;
    }
  }
  // Converts nanoseconds to 1/1024 s units: 1'000'000'000 becomes 1024. Adding the minimum RTT
  // aims at the window wanted one round trip ahead.
  std::int64_t elapsed = ((event_time + delay_min - epoch_) / 1000 * 1024) / 1'000'000;
  std::int64_t offset = static_cast<std::int64_t>(time_to_origin_point_) - elapsed;
  if (offset < 0) offset = -offset;
  // Long epochs would overflow the cube in 64 bits; the product is taken in
  // 128 bits and saturated instead of wrapping.
  __int128 delta128 =
      (static_cast<__int128>(offset) * offset * offset * (kCubeCongestionWindowScale * kCubicDatagramSize)) >>
      kCubeScale;
  ByteCount delta = static_cast<ByteCount>(std::min<__int128>(delta128, std::int64_t{1} << 60));
  // offset lost its sign above, so this comparison restores it: below the plateau before the
  // origin time, above it afterwards.
  ByteCount target = elapsed > static_cast<std::int64_t>(time_to_origin_point_)
                         ? origin_point_congestion_window_ + delta
                         : origin_point_congestion_window_ - delta;
  // Limits growth to half the bytes just acked, however steep the curve is.
  target = std::min(target, current + acked_bytes_count_ / 2);
  if (estimated_tcp_congestion_window_ > 0) {
    // Tracks what Reno would reach, so that CUBIC is not slower where its curve is flat. Acking
    // 1280 bytes at an estimate of 12800 adds about 67.
    estimated_tcp_congestion_window_ += static_cast<ByteCount>(
        static_cast<float>(acked_bytes_count_) * Alpha() * static_cast<float>(kCubicDatagramSize) /
        static_cast<float>(estimated_tcp_congestion_window_));
  }
  acked_bytes_count_ = 0;
  return std::max(target, estimated_tcp_congestion_window_);
}

// The pacer's callback captures this, so the sender must stay at one address for as long as the
// pacer can call it.
CubicSender::CubicSender(const Clock* /*clock*/, bool reno, ByteCount initial_max_datagram_size,
                         ByteCount initial_congestion_window, ByteCount initial_max_congestion_window)
    : pacer_([this] { return BandwidthEstimate(); }),
      reno_(reno),
      congestion_window_(initial_congestion_window),
      max_datagram_size_(initial_max_datagram_size),
      initial_max_congestion_window_(initial_max_congestion_window) {
  (void)initial_max_congestion_window_;
}

std::unique_ptr<CubicSender> NewCubicSender(const Clock* clock, bool reno,
                                            ByteCount initial_max_datagram_size,
                                            ByteCount initial_congestion_window,
                                            ByteCount initial_max_congestion_window) {
  return std::make_unique<CubicSender>(clock, reno, initial_max_datagram_size, initial_congestion_window,
                                       initial_max_congestion_window);
}

Bandwidth CubicSender::BandwidthEstimate() const {
  if (rtt_stats_ == nullptr) return kInfiniteBandwidth;
  Duration srtt = rtt_stats_->SmoothedRTT();
  // Without an RTT sample there is nothing to divide by, so the rate counts as unlimited.
  if (srtt == 0) return kInfiniteBandwidth;
  return BandwidthFromDelta(congestion_window_, srtt);
}

// Recovery lasts until a packet sent after the last cutback is acked. If 50 was the largest sent
// at the cut, acks up to 50 do not grow the window and an ack of 51 ends the period.
bool CubicSender::InRecovery() {
  return largest_acked_packet_number_ != kInvalidPacketNumber &&
         largest_acked_packet_number_ <= largest_sent_at_last_cutback_;
}

void CubicSender::OnPacketSent(Time sent_time, ByteCount /*bytes_in_flight*/, PacketNumber packet_number,
                               ByteCount bytes, bool is_retransmittable) {
  // The pacer is charged for every packet, but only retransmittable ones move the packet numbers
  // that delimit recovery and rounds.
  pacer_.SentPacket(sent_time, bytes);
  if (!is_retransmittable) return;
  largest_sent_packet_number_ = packet_number;
  hybrid_slow_start_.OnPacketSent(packet_number);
}

void CubicSender::MaybeExitSlowStart() {
  if (rtt_stats_ == nullptr || !InSlowStart()) return;
  if (hybrid_slow_start_.ShouldExitSlowStart(rtt_stats_->LatestRTT(), rtt_stats_->MinRTT(),
                                             congestion_window_ / max_datagram_size_)) {
    // Ends slow start without shrinking the window, unlike a loss.
    slow_start_threshold_ = congestion_window_;
  }
}

void CubicSender::OnPacketAcked(PacketNumber packet_number, ByteCount acked_bytes, ByteCount prior_in_flight,
                                Time event_time) {
  // Updated before the recovery check, so the ack that ends recovery can already grow the window.
  largest_acked_packet_number_ = std::max(largest_acked_packet_number_, packet_number);
  if (InRecovery()) return;
  MaybeIncreaseCwnd(acked_bytes, prior_in_flight, event_time);
  if (InSlowStart() && hybrid_slow_start_.IsEndOfRound(packet_number)) hybrid_slow_start_.Restart();
}

// Tells whether the window is what holds sending back. With 1200-byte datagrams and a window of
// 48000, that takes 44400 bytes in flight, or more than 24000 during slow start.
bool CubicSender::IsCwndLimited(ByteCount bytes_in_flight) const {
  ByteCount window = congestion_window_;
  if (bytes_in_flight >= window) return true;
  ByteCount available = window - bytes_in_flight;
  bool slow_start_limited = congestion_window_ < slow_start_threshold_ && bytes_in_flight > window / 2;
  return slow_start_limited || available <= 3 * max_datagram_size_;
}

void CubicSender::MaybeIncreaseCwnd(ByteCount acked_bytes, ByteCount prior_in_flight, Time event_time) {
  // A window that was not filled has not been tested against the network, so it must not grow.
  if (!IsCwndLimited(prior_in_flight)) {
    cubic_.OnApplicationLimited();
    return;
  }
  ByteCount cap = kMaxCongestionWindowPackets * max_datagram_size_;
  if (congestion_window_ >= cap) return;
  if (InSlowStart()) {
    // One datagram per acked packet, which roughly doubles the window each round trip.
    congestion_window_ += max_datagram_size_;
    return;
  }
  if (reno_) {
    ++num_acked_packets_;
    // One datagram per window's worth of acks: at 12000 bytes and 1200-byte datagrams, every tenth
    // ack.
    if (num_acked_packets_ >= static_cast<std::uint64_t>(congestion_window_ / max_datagram_size_)) {
      congestion_window_ += max_datagram_size_;
      num_acked_packets_ = 0;
    }
    return;
  }
  Duration min_rtt = rtt_stats_ != nullptr ? rtt_stats_->MinRTT() : 0;
  congestion_window_ =
      std::min(cap, cubic_.CongestionWindowAfterAck(acked_bytes, congestion_window_, min_rtt, event_time));
}

void CubicSender::OnCongestionEvent(PacketNumber packet_number, ByteCount /*lost_bytes*/,
                                    ByteCount /*prior_in_flight*/) {
  // Packets sent before the last cutback belong to the same congestion episode, so a burst of
  // losses cuts the window once.
  if (packet_number <= largest_sent_at_last_cutback_) return;
  if (reno_) {
    congestion_window_ = static_cast<ByteCount>(static_cast<double>(congestion_window_) * kRenoBeta);
  } else {
    congestion_window_ = cubic_.CongestionWindowAfterPacketLoss(congestion_window_);
  }
  congestion_window_ = std::max(congestion_window_, kMinCongestionWindowPackets * max_datagram_size_);
  // Threshold and window become equal, so growth resumes in congestion avoidance, not in slow
  // start.
  slow_start_threshold_ = congestion_window_;
  largest_sent_at_last_cutback_ = largest_sent_packet_number_;
  num_acked_packets_ = 0;
}

void CubicSender::SetMaxDatagramSize(ByteCount size) {
  // The transport only ever raises the size; a lower one is ignored rather
  // than taking the connection down.
  if (size < max_datagram_size_ || size <= 0) return;
  // Tested against the old size, before it is replaced. A window at the two-datagram floor moves
  // with it, from 2400 to 2904 when 1200 becomes 1452; a larger window keeps its byte count.
  bool at_min = congestion_window_ == kMinCongestionWindowPackets * max_datagram_size_;
  max_datagram_size_ = size;
  if (at_min) congestion_window_ = kMinCongestionWindowPackets * size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace tarvo::quic
