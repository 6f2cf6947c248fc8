/*
 * Turns packet sends, acks and losses into delivery-rate samples, and measures how far acks run
 * ahead of the expected rate. Each retransmittable send stores a snapshot of the running totals
 * and of the latest ack; when that packet is acked, the differences from the snapshot give a send
 * rate and an ack rate, and the lower one is the sample. OnCongestionEvent drives a batch: losses
 * first, then acks, then one aggregation update for the whole batch. A packet must pass through
 * OnPacketSent before its ack, and its record must still be held, or the ack yields no sample.
 */
#include "engine/vellquic/congestion_meta2/sampler.h"

#include <algorithm>
#include <limits>

namespace corvane::vellquic::congestion_meta2 {

namespace {

// Rate-by-time products are taken in 128 bits so that values beyond the
// 64-bit range saturate instead of wrapping.
ByteCount SaturateToByteCount(__int128 v) {
  if (v > std::numeric_limits<ByteCount>::max()) return std::numeric_limits<ByteCount>::max();
  if (v < std::numeric_limits<ByteCount>::min()) return std::numeric_limits<ByteCount>::min();
  return static_cast<ByteCount>(v);
}

}  // namespace

// Bandwidth is in bits per second and delta in nanoseconds, so one division by 8e9 covers both
// units. At 8,000,000 bit/s over 1,000,000 ns (1 ms) the result is 1,000 bytes; fractions are
// dropped.
ByteCount BytesFromBandwidthAndTimeDelta(Bandwidth bandwidth, Duration delta) {
  return SaturateToByteCount(static_cast<__int128>(bandwidth) * delta / 8'000'000'000);
}

// A round trip of 100 ms at 8,000,000 bit/s gives 100,000 bytes.
ByteCount BdpFromRttAndBandwidth(Duration rtt, Bandwidth bandwidth) {
  return SaturateToByteCount(static_cast<__int128>(rtt) * bandwidth / 8 / 1'000'000'000);
}

// Returns how many bytes the current epoch has acked beyond what the bandwidth accounts for, or 0
// when this ack opens a new epoch. With 3,000 bytes in the epoch, 1 ms elapsed and 1,000 bytes
// expected, an ack of 1,500 makes 4,500 and returns 3,500. Had 5 ms passed, 5,000 would be
// expected and the epoch would restart with 1,500.
ByteCount MaxAckHeightTracker::Update(Bandwidth bandwidth, bool /*is_new_max*/, RoundTripCount round,
                                      PacketNumber last_sent, PacketNumber /*last_acked*/, Time ack_time,
                                      ByteCount bytes_acked) {
  auto new_epoch = [&] {
    aggregation_epoch_bytes_ = bytes_acked;
    aggregation_epoch_start_time_ = ack_time;
    last_sent_packet_number_before_epoch_ = last_sent;
    return ByteCount{0};
  };
  if (aggregation_epoch_start_time_ == 0) return new_epoch();
  Duration delta = ack_time - aggregation_epoch_start_time_;
  ByteCount expected = BytesFromBandwidthAndTimeDelta(bandwidth, delta);
  // The test uses the epoch's bytes before this ack is added. Once they no longer exceed the
  // expected amount the burst is over, and the current ack becomes the first of the next epoch.
  if (aggregation_epoch_bytes_ <=
      static_cast<ByteCount>(ack_aggregation_bandwidth_threshold_ * static_cast<double>(expected))) {
    return new_epoch();
  }
  aggregation_epoch_bytes_ += bytes_acked;
  ByteCount extra = aggregation_epoch_bytes_ - expected;
  // Only epochs that continue feed the filter; an ack that opens one leaves the stored maximum
  // alone.
  max_ack_height_filter_.Update(ExtraAckedEvent{extra, aggregation_epoch_bytes_, delta, 0}, round);
  return extra;
}

BandwidthSampler::BandwidthSampler(RoundTripCount max_ack_height_tracker_window_length)
    : max_ack_height_tracker_(max_ack_height_tracker_window_length) {}

void BandwidthSampler::OnPacketSent(Time sent_time, PacketNumber packet_number, ByteCount bytes,
                                    ByteCount bytes_in_flight, bool is_retransmittable) {
  // Recorded even for packets that are not retransmittable, because OnAppLimited takes this number
  // as the end of its phase. Such packets enter neither the byte totals nor the map.
  last_sent_packet_ = packet_number;
  if (!is_retransmittable) return;
  total_bytes_sent_ += bytes;
  // Sending from idle has no recent ack to measure from, so this packet becomes its own reference
  // point. Its send interval is then zero, which leaves its send rate infinite and lets the ack
  // rate decide. Without this, idle time would count as sending time and lower the sample.
  if (bytes_in_flight == 0) {
    last_acked_packet_ack_time_ = sent_time;
    last_acked_packet_sent_time_ = sent_time;
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
  }
  ConnectionStateOnSentPacket state;
  state.sent_time = sent_time;
  state.size = bytes;
  state.total_bytes_sent_at_last_acked_packet = total_bytes_sent_at_last_acked_packet_;
  state.last_acked_packet_sent_time = last_acked_packet_sent_time_;
  state.last_acked_packet_ack_time = last_acked_packet_ack_time_;
  // The sent total already includes this packet, and the last value adds its bytes to those in
  // flight before it.
  state.send_time_state = SendTimeState{true,
                                        is_app_limited_,
                                        total_bytes_sent_,
                                        total_bytes_acked_,
                                        total_bytes_lost_,
                                        bytes_in_flight + bytes};
  connection_state_map_.Emplace(packet_number, state);
}

// Counts the loss whether or not a record exists, and hands back the state at send if one does.
// The record stays in the map until RemoveObsoletePackets drops it.
SendTimeState BandwidthSampler::OnPacketLost(PacketNumber packet_number, ByteCount bytes_lost) {
  total_bytes_lost_ += bytes_lost;
  if (auto* entry = connection_state_map_.GetEntry(packet_number)) {
    SendTimeState state = entry->send_time_state;
    state.is_valid = true;
    return state;
  }
  return SendTimeState{};
}

BandwidthSample BandwidthSampler::OnPacketAcknowledged(Time ack_time, PacketNumber packet_number) {
  last_acked_packet_ = packet_number;
  auto* record = connection_state_map_.GetEntry(packet_number);
  if (record == nullptr) return BandwidthSample{};
  const ConnectionStateOnSentPacket& r = *record;
  // Totals and reference times move forward before any of the early returns below, so an ack that
  // gives no sample still serves as the reference for later sends.
  total_bytes_acked_ += r.size;
  total_bytes_sent_at_last_acked_packet_ = r.send_time_state.total_bytes_sent;
  last_acked_packet_sent_time_ = r.sent_time;
  last_acked_packet_ack_time_ = ack_time;
  // The phase ends with the first recorded ack above the marker. An invalid marker means nothing
  // had been sent when the phase began, so any recorded ack ends it.
  if (is_app_limited_ &&
      (end_of_app_limited_phase_ == kInvalidPacketNumber || packet_number > end_of_app_limited_phase_)) {
    is_app_limited_ = false;
  }
  // A zero here means no ack or idle restart came before this send, so there is no interval to
  // measure.
  if (r.last_acked_packet_sent_time == 0) return BandwidthSample{};

  Bandwidth send_rate = kInfiniteBandwidth;
  if (r.sent_time > r.last_acked_packet_sent_time) {
    send_rate =
        BandwidthFromDelta(r.send_time_state.total_bytes_sent - r.total_bytes_sent_at_last_acked_packet,
                           r.sent_time - r.last_acked_packet_sent_time);
  }
  Time a0_time = r.last_acked_packet_ack_time;
  ByteCount a0_bytes = r.send_time_state.total_bytes_acked;
  // Acks that share a timestamp with the reference would divide by zero time.
  if (ack_time - a0_time <= 0) return BandwidthSample{};
  Bandwidth ack_rate = BandwidthFromDelta(total_bytes_acked_ - a0_bytes, ack_time - a0_time);

  BandwidthSample sample;
  // If 20,000 bytes were sent in 10 ms (16 Mbit/s) but 10,000 were acked in 20 ms (4 Mbit/s), the
  // sample is 4 Mbit/s. Taking the minimum keeps bunched acks from inflating the rate.
  sample.bandwidth = std::min(send_rate, ack_rate);
  sample.rtt = ack_time - r.sent_time;
  sample.send_rate = send_rate;
  sample.state_at_send = r.send_time_state;
  sample.state_at_send.is_valid = true;
  return sample;
}

CongestionEventSample BandwidthSampler::OnCongestionEvent(Time ack_time,
                                                          std::span<const AckedPacketInfo> acked,
                                                          std::span<const LostPacketInfo> lost,
                                                          Bandwidth max_bandwidth, Bandwidth upper_bound,
                                                          RoundTripCount round_trip_count) {
  CongestionEventSample event;
  SendTimeState last_lost_state;
  for (const auto& p : lost) {
    SendTimeState state = OnPacketLost(p.packet_number, p.bytes_lost);
    if (state.is_valid) last_lost_state = state;
  }
  // A loss-only event returns before the aggregation step, so the current epoch is untouched.
  if (acked.empty()) {
    event.last_packet_send_state = last_lost_state;
    return event;
  }
  SendTimeState last_acked_state;
  for (const auto& p : acked) {
    BandwidthSample sample = OnPacketAcknowledged(ack_time, p.packet_number);
    if (!sample.state_at_send.is_valid) continue;
    last_acked_state = sample.state_at_send;
    if (sample.rtt != 0) event.sample_rtt = std::min(event.sample_rtt, sample.rtt);
    // The app-limited flag belongs to the sample with the highest bandwidth; on a tie the earlier
    // one keeps it.
    if (sample.bandwidth > event.sample_max_bandwidth) {
      event.sample_max_bandwidth = sample.bandwidth;
      event.sample_is_app_limited = sample.state_at_send.is_app_limited;
    }
  }
  // The reported state is that of the later packet, judged by the last element of each list: with
  // 12 lost and 10 acked, the lost one is used.
  if (!last_acked_state.is_valid) {
    event.last_packet_send_state = last_lost_state;
  } else if (last_lost_state.is_valid && !lost.empty() &&
             lost.back().packet_number > acked.back().packet_number) {
    event.last_packet_send_state = last_lost_state;
  } else {
    event.last_packet_send_state = last_acked_state;
  }
  bool is_new_max = event.sample_max_bandwidth > max_bandwidth;
  // The upper bound is applied last, so it wins even over the caller's own maximum.
  Bandwidth bandwidth = std::min(std::max(max_bandwidth, event.sample_max_bandwidth), upper_bound);
  event.extra_acked = OnAckEventEnd(bandwidth, is_new_max, round_trip_count);
  return event;
}

ByteCount BandwidthSampler::OnAckEventEnd(Bandwidth bandwidth, bool is_new_max, RoundTripCount round) {
  // The difference from the previous event gives the whole batch as one amount. It is 0 when no
  // acked packet had a record, and the tracker is then skipped.
  ByteCount newly_acked = total_bytes_acked_ - total_bytes_acked_after_last_ack_event_;
  if (newly_acked == 0) return 0;
  total_bytes_acked_after_last_ack_event_ = total_bytes_acked_;
  return max_ack_height_tracker_.Update(bandwidth, is_new_max, round, last_sent_packet_, last_acked_packet_,
                                        last_acked_packet_ack_time_, newly_acked);
}

}  // namespace corvane::vellquic::congestion_meta2
