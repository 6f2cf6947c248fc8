/*
 * Turns sent, acked and lost packets into bandwidth, RTT and in-flight samples, measures how far
 * acks arrive in bursts, and paces sending. OnPacketSent stores a snapshot of the running totals
 * with each packet, and OnPacketAcknowledged subtracts that snapshot from the present totals to
 * get a send rate and an ack rate. OnCongestionEvent handles the losses, then the acks, and then
 * feeds the newly acked bytes to MaxAckHeightTracker, which keeps its largest excesses in
 * ExtraAckedFilter. A new tracker epoch in turn supplies a starting point for later ack rates. The
 * Pacer is separate: a byte budget that refills at the pacing rate and is spent by each packet
 * sent.
 */
#include "engine/vellquic/congestion_bbr2/sampler.h"

#include <algorithm>
#include <limits>

namespace corvane::vellquic::congestion_bbr2 {

namespace {

ByteCount SaturateBytes(__int128 v) {
  if (v > std::numeric_limits<ByteCount>::max()) return std::numeric_limits<ByteCount>::max();
  if (v < 0) return 0;
  return static_cast<ByteCount>(v);
}

}  // namespace

// Bandwidth is in bits per second and the duration in nanoseconds, so 8 Mbit/s over 10 ms gives
// 10,000 bytes. The 128-bit product is needed because 10 Gbit/s over 10 s already exceeds 64 bits.
// A negative duration gives zero.
ByteCount BytesFromBandwidth(Bandwidth bandwidth, Duration duration) {
  return SaturateBytes(static_cast<__int128>(bandwidth) * duration / 8'000'000'000);
}

Bandwidth ScaleBandwidth(Bandwidth bandwidth, double gain) {
  double v = static_cast<double>(bandwidth) * gain;
  // The literal rounds to 2^64 as a double, so anything that passes this test fits the cast below.
  if (v >= 18446744073709551615.0) return kInfiniteBandwidth;
  if (v <= 0) return 0;
  return static_cast<Bandwidth>(v);
}

// Keeps a windowed maximum in three slots: the best sample, then fallbacks from later rounds that
// take over when the best expires. The first sample fills all three slots, which is what lets the
// later steps read them without testing for empty.
void ExtraAckedFilter::Update(const ExtraAckedSample& sample, RoundTripCount time) {
  auto set_all = [&] {
    for (auto& e : estimates_) e = Entry{sample, time};
  };
  // A new best makes the older fallbacks useless. The same reset applies when even the latest slot
  // has left the window.
  if (!estimates_[0] || sample.extraAcked > estimates_[0]->sample.extraAcked ||
      (estimates_[2] && time - estimates_[2]->time > window_)) {
    set_all();
    return;
  }
  if (!estimates_[1] || sample.extraAcked > estimates_[1]->sample.extraAcked) {
    estimates_[1] = Entry{sample, time};
    estimates_[2] = estimates_[1];
  } else if (!estimates_[2] || sample.extraAcked > estimates_[2]->sample.extraAcked) {
    estimates_[2] = Entry{sample, time};
  }
  // The best has expired, so each fallback moves up one place. The one promoted may be too old as
  // well, hence the second check.
  if (time - estimates_[0]->time > window_) {
    estimates_[0] = estimates_[1];
    estimates_[1] = estimates_[2];
    estimates_[2] = Entry{sample, time};
    if (time - estimates_[0]->time > window_) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
    }
    return;
  }
  // When the second slot only duplicates the best and a quarter of the window has passed, the
  // present sample replaces it, though smaller, so that a fallback from a later round is ready.
  // The third slot gets the same care after half the window.
  if (estimates_[1]->sample.extraAcked == estimates_[0]->sample.extraAcked &&
      time - estimates_[1]->time > window_ / 4) {
    estimates_[1] = Entry{sample, time};
    estimates_[2] = estimates_[1];
    return;
  }
  if (estimates_[2]->sample.extraAcked == estimates_[1]->sample.extraAcked &&
      time - estimates_[2]->time > window_ / 2) {
    estimates_[2] = Entry{sample, time};
  }
}

ByteCount MaxAckHeightTracker::Update(Bandwidth bandwidth, bool is_new_max, RoundTripCount round,
                                      PacketNumber last_sent, PacketNumber last_acked, Time ack_time,
                                      ByteCount bytes_acked) {
  opened_epoch_ = false;
  if (is_new_max) {
    // A higher bandwidth shrinks every remembered excess; those that vanish
    // leave the filter.
    std::optional<ExtraAckedSample> kept[3] = {filter_.Get(0), filter_.Get(1), filter_.Get(2)};
    filter_.Clear();
    for (int i = 0; i < 3; ++i) {
      if (!kept[i] || kept[i]->timeDelta <= 0) continue;
      bool seen = false;
      // One sample often fills several slots, so duplicates are dropped before refilling.
      for (int j = 0; j < i; ++j) seen = seen || (kept[j] && *kept[j] == *kept[i]);
      if (seen) continue;
      ByteCount expected = BytesFromBandwidth(bandwidth, kept[i]->timeDelta);
      // A sample of 30,000 bytes over 10 ms keeps an excess of 20,000 at 8 Mbit/s and 10,000 at 16
      // Mbit/s, and is dropped at 24 Mbit/s. It goes back with its own round, so its age is kept.
      if (expected < kept[i]->bytesAcked) {
        filter_.Update(ExtraAckedSample{kept[i]->bytesAcked - expected, kept[i]->bytesAcked,
                                        kept[i]->timeDelta, kept[i]->round},
                       kept[i]->round);
      }
    }
  }
  // The new epoch begins with the bytes of this ack and reports no excess.
  auto new_epoch = [&] {
    epoch_bytes_ = bytes_acked;
    epoch_start_ = ack_time;
    last_sent_before_epoch_ = last_sent;
    opened_epoch_ = true;
    return ByteCount{0};
  };
  // An ack for a packet sent after the epoch began means a full round has gone by, so the epoch is
  // closed.
  if (last_sent_before_epoch_ < last_acked || epoch_start_ == 0) return new_epoch();
  Duration delta = ack_time - epoch_start_;
  ByteCount expected = BytesFromBandwidth(bandwidth, delta);
  // The epoch lasts while its bytes, before this ack is added, stay above the threshold times what
  // the bandwidth explains. With a threshold of 2.0 and 10,000 expected, 20,000 bytes end it and
  // 20,001 continue it. As the threshold is at least 1.0, the excess below is positive.
  if (static_cast<double>(epoch_bytes_) > threshold_ * static_cast<double>(expected)) {
    epoch_bytes_ += bytes_acked;
    ByteCount extra = epoch_bytes_ - expected;
    filter_.Update(ExtraAckedSample{extra, epoch_bytes_, delta, round}, round);
    return extra;
  }
  return new_epoch();
}

BandwidthSampler::BandwidthSampler(bool overestimate_avoidance, bool choose_a0_point_fix,
                                   RoundTripCount ack_height_window)
    : tracker_(ack_height_window, overestimate_avoidance ? 2.0 : 1.0),
      overestimate_avoidance_(overestimate_avoidance),
      choose_a0_point_fix_(choose_a0_point_fix) {}

void BandwidthSampler::OnPacketSent(Time sent_time, PacketNumber packet_number, ByteCount bytes,
                                    ByteCount bytes_in_flight, bool is_retransmittable) {
  last_sent_packet_ = packet_number;
  // Packets that are not retransmittable leave no record and do not count in the totals; just
  // their number is noted.
  if (!is_retransmittable) return;
  total_bytes_sent_ += bytes;
  // Sending from idle restarts the measurement here, so that the idle time does not dilute the
  // rates. The total already includes this packet, so the next packet's send rate counts from
  // after it.
  if (bytes_in_flight == 0) {
    last_acked_packet_ack_time_ = sent_time;
    if (overestimate_avoidance_) {
      recent_ack_points_[0].reset();
      recent_ack_points_[1] = AckPoint{sent_time, total_bytes_acked_};
      a0_candidates_.assign(1, *recent_ack_points_[1]);
    }
    last_acked_packet_sent_time_ = sent_time;
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
  }
  ConnectionStateOnSentPacket r;
  r.sent_time = sent_time;
  r.size = bytes;
  r.total_bytes_sent_at_last_acked_packet = total_bytes_sent_at_last_acked_packet_;
  r.last_acked_packet_sent_time = last_acked_packet_sent_time_;
  r.last_acked_packet_ack_time = last_acked_packet_ack_time_;
  r.send_time_state = SendTimeState{true,
                                    is_app_limited_,
                                    total_bytes_sent_,
                                    total_bytes_acked_,
                                    total_bytes_lost_,
                                    bytes_in_flight + bytes};
  records_[packet_number] = r;
}

// Moves the totals and reference points forward even when no sample can be formed; an empty Sample
// tells the caller to skip the packet.
BandwidthSampler::Sample BandwidthSampler::OnPacketAcknowledged(Time ack_time, PacketNumber packet_number) {
  last_acked_packet_ = packet_number;
  auto it = records_.find(packet_number);
  if (it == records_.end()) return Sample{};
  // Copied because the record is erased on the next line and its fields are needed to the end.
  ConnectionStateOnSentPacket r = it->second;
  records_.erase(it);
  total_bytes_acked_ += r.size;
  total_bytes_sent_at_last_acked_packet_ = r.send_time_state.total_bytes_sent;
  last_acked_packet_sent_time_ = r.sent_time;
  last_acked_packet_ack_time_ = ack_time;
  if (overestimate_avoidance_) {
    recent_ack_points_[0] = recent_ack_points_[1];
    recent_ack_points_[1] = AckPoint{ack_time, total_bytes_acked_};
  }
  // The app-limited phase ends once a packet numbered after its end marker is acked, or at once if
  // no marker is set.
  if (is_app_limited_ &&
      (end_of_app_limited_phase_ == kInvalidPacketNumber || end_of_app_limited_phase_ < packet_number)) {
    is_app_limited_ = false;
  }
  // Zero stands for "no send rate", as when the packet left at the same time as its reference; the
  // ack rate is then used alone.
  Bandwidth send_rate = 0;
  if (r.sent_time > r.last_acked_packet_sent_time) {
    send_rate =
        BandwidthFromDelta(r.send_time_state.total_bytes_sent - r.total_bytes_sent_at_last_acked_packet,
                           r.sent_time - r.last_acked_packet_sent_time);
  }
  AckPoint a0{r.last_acked_packet_ack_time, r.send_time_state.total_bytes_acked};
  if (overestimate_avoidance_ && !a0_candidates_.empty()) {
    // Drops starting points until the second one lies past the total acked when the packet was
    // sent. With candidates at 0, 5,000 and 9,000 and a total of 6,000, the first goes; the flag
    // then selects 5,000, and without it 9,000 is used.
    while (a0_candidates_.size() >= 2 &&
           a0_candidates_[1].total_bytes_acked <= r.send_time_state.total_bytes_acked) {
      a0_candidates_.pop_front();
    }
    a0 = a0_candidates_.size() == 1 || choose_a0_point_fix_ ? a0_candidates_[0] : a0_candidates_[1];
  }
  // Without a positive time span there is no ack rate to compute.
  if (ack_time <= a0.ack_time) return Sample{};
  Bandwidth ack_rate = BandwidthFromDelta(total_bytes_acked_ - a0.total_bytes_acked, ack_time - a0.ack_time);
  Sample s;
  // The slower rate wins, so acks that arrive bunched together cannot report more than was sent: a
  // send rate of 10 Mbit/s against an ack rate of 14 gives 10.
  s.bandwidth = send_rate != 0 && send_rate < ack_rate ? send_rate : ack_rate;
  s.rtt = ack_time - r.sent_time;
  s.sendRate = send_rate;
  s.stateAtSend = r.send_time_state;
  s.stateAtSend.is_valid = true;
  return s;
}

CongestionEventSample BandwidthSampler::OnCongestionEvent(Time ack_time,
                                                          std::span<const AckedPacketInfo> acked,
                                                          std::span<const LostPacketInfo> lost,
                                                          Bandwidth max_bandwidth, Bandwidth upper_bound,
                                                          RoundTripCount round) {
  CongestionEventSample event;
  SendTimeState lost_state;
  PacketNumber lost_pn = kInvalidPacketNumber;
  for (const auto& p : lost) {
    // Lost bytes count even for packets without a record, but only a recorded packet can supply
    // the send state.
    total_bytes_lost_ += p.bytes_lost;
    auto it = records_.find(p.packet_number);
    if (it == records_.end()) continue;
    lost_state = it->second.send_time_state;
    lost_state.is_valid = true;
    lost_pn = p.packet_number;
    records_.erase(it);
  }
  // A loss-only event carries no bandwidth or RTT sample, just the state of the last lost packet.
  if (acked.empty()) {
    event.LastPacketSendState = lost_state;
    return event;
  }
  SendTimeState acked_state;
  PacketNumber acked_pn = kInvalidPacketNumber;
  for (const auto& p : acked) {
    Sample s = OnPacketAcknowledged(ack_time, p.packet_number);
    if (!s.stateAtSend.is_valid) continue;
    acked_state = s.stateAtSend;
    acked_pn = p.packet_number;
    if (s.rtt > 0 && (event.SampleRtt == 0 || s.rtt < event.SampleRtt)) event.SampleRtt = s.rtt;
    if (s.bandwidth > event.SampleMaxBandwidth) {
      event.SampleMaxBandwidth = s.bandwidth;
      event.SampleIsAppLimited = s.stateAtSend.is_app_limited;
    }
    // Bytes acked between this packet's sending and its ack, with the total including the acks
    // handled so far in this event.
    event.SampleMaxInflight =
        std::max(event.SampleMaxInflight, total_bytes_acked_ - s.stateAtSend.total_bytes_acked);
  }
  event.LastPacketSendState = acked_state;
  // The state reported is that of the later packet by number, so a loss at the end of the batch
  // takes precedence over an earlier ack.
  if (lost_state.is_valid && (!acked_state.is_valid || lost_pn >= acked_pn))
    event.LastPacketSendState = lost_state;

  bool is_new_max = event.SampleMaxBandwidth > max_bandwidth;
  Bandwidth bandwidth = std::min(std::max(max_bandwidth, event.SampleMaxBandwidth), upper_bound);
  // Before any bandwidth is known the upper bound is used, since at zero the tracker would count
  // all acked bytes as excess.
  if (bandwidth == 0) bandwidth = upper_bound;
  // Taken from the totals, so acks for unknown packets add nothing and an event made up of them
  // leaves the tracker alone.
  ByteCount newly = total_bytes_acked_ - total_bytes_acked_after_last_ack_event_;
  if (newly != 0) {
    total_bytes_acked_after_last_ack_event_ = total_bytes_acked_;
    event.ExtraAcked = tracker_.Update(bandwidth, is_new_max, round, last_sent_packet_, last_acked_packet_,
                                       last_acked_packet_ack_time_, newly);
    if (overestimate_avoidance_ && tracker_.OpenedEpoch()) {
      bool older = recent_ack_points_[0].has_value() &&
                   (!choose_a0_point_fix_ || recent_ack_points_[0]->total_bytes_acked > 0);
      if (older) {
        a0_candidates_.push_back(*recent_ack_points_[0]);
      } else if (recent_ack_points_[1]) {
        a0_candidates_.push_back(*recent_ack_points_[1]);
      }
    }
  }
  return event;
}

// Discards records of packets that will not be reported any more; a later ack for one of them then
// yields an empty sample.
void BandwidthSampler::RemovePacketsBelow(PacketNumber packet_number) {
  std::erase_if(records_, [&](const auto& kv) { return kv.first < packet_number; });
}

Pacer::Pacer(ByteCount max_datagram_size, std::function<Bandwidth()> get_pacing_rate)
    : max_datagram_size_(max_datagram_size), get_pacing_rate_(std::move(get_pacing_rate)) {
  budget_at_last_sent_ = MaxBurstSize();
}

// Pacing runs a quarter above the given rate, so 100 Mbit/s is paced at 125 Mbit/s.
std::uint64_t Pacer::AdjustedRate() const {
  double v = 1.25 * static_cast<double>(get_pacing_rate_());
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// The burst is 2 ms at the adjusted rate but at least ten datagrams. At 100 Mbit/s that is 31,250
// bytes, against a floor of 12,000 for 1,200-byte datagrams.
ByteCount Pacer::MaxBurstSize() const {
  ByteCount floor = 10 * max_datagram_size_;
  if (get_pacing_rate_() == 0) return floor;
  return std::max(BytesFromBandwidth(AdjustedRate(), 2 * tarvo::quic::kMillisecond), floor);
}

// What was left after the last packet plus the refill since then, capped at the burst size so that
// a long pause does not save up a flood. A send time of zero means nothing has been sent yet and
// allows a full burst.
ByteCount Pacer::Budget(Time now) const {
  ByteCount limit = MaxBurstSize();
  if (last_sent_time_ == 0) return limit;
  if (now - last_sent_time_ < 1) return budget_at_last_sent_;
  if (get_pacing_rate_() == 0) return limit;
  __int128 budget = static_cast<__int128>(budget_at_last_sent_) +
                    static_cast<__int128>(now - last_sent_time_) * AdjustedRate() / 8'000'000'000;
  return budget > limit ? limit : static_cast<ByteCount>(budget);
}

void Pacer::SentPacket(Time send_time, ByteCount size) {
  // The budget must be computed before the send time moves, because the refill is measured from
  // the previous packet.
  budget_at_last_sent_ = std::max<ByteCount>(Budget(send_time) - size, 0);
  last_sent_time_ = send_time;
}

// Returns a point in time, not a delay, and zero means that sending may start now.
Time Pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return 0;
  std::uint64_t bytes_per_second = AdjustedRate() / 8;
  if (get_pacing_rate_() == 0 || bytes_per_second == 0) return 0;
  auto wait = static_cast<Duration>(static_cast<__int128>(max_datagram_size_ - budget_at_last_sent_) *
                                    1'000'000'000 / bytes_per_second);
  // Waits at least 1 ms. At a given rate of 8 Mbit/s an empty budget needs 0.96 ms for a
  // 1,200-byte datagram, which is raised to 1 ms.
  return last_sent_time_ + std::max<Duration>(tarvo::quic::kMillisecond, wait);
}

}  // namespace corvane::vellquic::congestion_bbr2
