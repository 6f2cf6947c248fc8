/*
 * Estimates bandwidth and minimum RTT from acknowledgements and turns them into a pacing rate and
 * a congestion window. Sending stores a snapshot of the connection's totals with the packet; a
 * congestion event sets those snapshots against the current totals, feeds the bandwidth filter and
 * the minimum RTT, moves the mode along and only then recomputes rate and windows. The pacer reads
 * the rate back through a callback. Packets must be reported sent in rising number order, and the
 * last element of an acked or lost span is taken as its newest packet.
 */
#include "engine/vellquic/congestion_bbr1/bbr_sender.h"

#include <algorithm>
#include <chrono>

namespace corvane::vellquic::congestion_bbr1 {

namespace {

// One phase probes above the estimate, the next drains the queue this built, and six cruise. The
// gains average 1, so a full cycle sends at the estimated bandwidth.
constexpr double kPacingGain[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr Duration kInitialRtt = 100 * tarvo::quic::kMillisecond;
constexpr Duration kMinRttExpiry = 10 * tarvo::quic::kSecond;
constexpr Duration kProbeRttTime = 200 * tarvo::quic::kMillisecond;

// Caps a 128-bit product at the 64-bit maximum, where a plain cast would wrap.
ByteCount Saturate(__int128 v) { return v > INT64_MAX ? INT64_MAX : static_cast<ByteCount>(v); }

}  // namespace

// Bits per second at microsecond resolution: 25,000 bytes in 40 ms is 5,000,000. Zero bytes are
// tested before the time, so nothing over no time is 0, not infinite.
Bandwidth BandwidthFromBytesAndTimeDelta(ByteCount bytes, Duration delta) {
  if (bytes == 0) return 0;
  if (delta <= 0) return kInfiniteBandwidth;
  Duration micros = std::max<Duration>(delta / 1000, 1);
  __int128 bits = static_cast<__int128>(bytes) * 8'000'000;
  // A tiny but real rate is kept at 1, because callers read 0 as "no estimate".
  if (bits < micros) return 1;
  return Saturate(bits / micros);
}

// The inverse, truncated to whole microseconds and bytes: 20 Mbit/s over 40 ms is 100,000 bytes.
ByteCount BytesFromBandwidthAndTimeDelta(Bandwidth bandwidth, Duration delta) {
  return Saturate(static_cast<__int128>(bandwidth) * (delta / 1000) / 8'000'000);
}

BbrConfig SelectorConfig() {
  BbrConfig c;
  c.NumStartupRTTs = 3;
  c.BytesLostMultiplierWhileDetectingOvershooting = 2;
  c.MaxCongestionWindowWithNetworkParametersAdjusted = 256'000;
  return c;
}

// An entry's place is its distance from first_packet_, so skipped numbers need empty slots. With 5
// and 6 stored, adding 9 first pushes blanks for 7 and 8. A number at or below the last stored one
// is refused.
bool PacketNumberIndexedQueue::Emplace(PacketNumber packet_number, const ConnectionStateOnSentPacket& entry) {
  if (!first_packet_initialized_) {
    entries_.clear();
    entries_.push_back({true, entry});
    present_ = 1;
    first_packet_ = packet_number;
    first_packet_initialized_ = true;
    return true;
  }
  PacketNumber next = first_packet_ + static_cast<PacketNumber>(entries_.size());
  if (packet_number < next) return false;
  for (PacketNumber pn = next; pn < packet_number; ++pn) entries_.push_back({});
  entries_.push_back({true, entry});
  ++present_;
  return true;
}

// Returns null for numbers outside the range and for the blanks. The pointer leads into the queue
// and is good only while the entry stays there.
ConnectionStateOnSentPacket* PacketNumberIndexedQueue::GetEntry(PacketNumber packet_number) {
  if (!first_packet_initialized_ || packet_number < first_packet_) return nullptr;
  auto offset = static_cast<std::size_t>(packet_number - first_packet_);
  if (offset >= entries_.size() || !entries_[offset].present) return nullptr;
  return &entries_[offset].value;
}

// Drops entries below packet_number, which itself stays, and then any blanks now in front, so that
// the front is a real packet or the queue is empty.
void PacketNumberIndexedQueue::RemoveUpTo(PacketNumber packet_number) {
  auto pop = [this] {
    if (entries_.front().present) --present_;
    entries_.pop_front();
    ++first_packet_;
  };
  while (!entries_.empty() && first_packet_ < packet_number) pop();
  while (!entries_.empty() && !entries_.front().present) pop();
  // An emptied queue forgets its base, and the next Emplace may start at any number.
  if (entries_.empty()) first_packet_initialized_ = false;
}

MaxAckHeightTracker::MaxAckHeightTracker(RoundTripCount window)
    : filter_(window, {}, congestion::FilterEmpty::kWhileBestIsZero) {}

// Measures how far acknowledgements run ahead of the bandwidth within an epoch. At 20 Mbit/s, 4 ms
// explain 10,000 bytes; with a threshold of 1, an epoch that held 12,000 and now gains 2,560 has
// 4,560 extra. A return of 0 means a new epoch began.
ByteCount MaxAckHeightTracker::Update(Bandwidth bandwidth, bool /*is_new_max*/, RoundTripCount round,
                                      PacketNumber last_sent, PacketNumber last_acked, Time ack_time,
                                      ByteCount bytes_acked) {
  // Once a packet sent after the epoch began is acknowledged, a full round has passed. Zero in
  // either number counts as unset.
  bool force_new_epoch = start_new_epoch_after_full_round && last_sent_before_epoch_ != 0 &&
                         last_acked != 0 && last_acked > last_sent_before_epoch_;
  auto new_epoch = [&] {
    epoch_bytes_ = bytes_acked;
    epoch_start_ = ack_time;
    last_sent_before_epoch_ = last_sent;
    return ByteCount{0};
  };
  if (epoch_start_ == 0 || force_new_epoch) return new_epoch();
  Duration delta = ack_time - epoch_start_;
  ByteCount expected = BytesFromBandwidthAndTimeDelta(bandwidth, delta);
  // Tested on the bytes from before this event: if the surplus was already used up, the new bytes
  // open the next epoch.
  if (static_cast<double>(epoch_bytes_) <= threshold * static_cast<double>(expected)) return new_epoch();
  epoch_bytes_ += bytes_acked;
  ByteCount extra = epoch_bytes_ - expected;
  filter_.Update(ExtraAckedEvent{extra, epoch_bytes_, delta, round}, round);
  return extra;
}

BandwidthSampler::BandwidthSampler() : tracker_(10) {}

// Slot 1 holds the newest moment and slot 0 the one before it. Acknowledgements at the same time
// only raise the byte count, so the two slots stay distinct in time.
void BandwidthSampler::UpdateRecentAckPoints(Time ack_time, ByteCount bytes) {
  if (ack_time < recent_ack_points_[1].ack_time) {
    recent_ack_points_[1].ack_time = ack_time;
  } else if (ack_time > recent_ack_points_[1].ack_time) {
    recent_ack_points_[0] = recent_ack_points_[1];
    recent_ack_points_[1].ack_time = ack_time;
  }
  recent_ack_points_[1].total_bytes_acked = bytes;
}

void BandwidthSampler::OnPacketSent(Time sent_time, PacketNumber packet_number, ByteCount bytes,
                                    ByteCount bytes_in_flight, bool is_retransmittable) {
  last_sent_packet_ = packet_number;
  // Such packets only advance the last sent number; they enter neither the totals nor the map, so
  // they give no samples.
  if (!is_retransmittable) return;
  total_bytes_sent_ += bytes;
  // Nothing was in flight, so the idle time before this packet must not dilute the rates: both the
  // sending and the acknowledgement baselines restart here.
  if (bytes_in_flight == 0) {
    last_acked_packet_ack_time_ = sent_time;
    if (overestimate_avoidance) {
      recent_ack_points_[0] = recent_ack_points_[1] = AckPoint{};
      UpdateRecentAckPoints(sent_time, total_bytes_acked_);
      a0_candidates_.assign(1, recent_ack_points_[1]);
    }
    last_acked_packet_sent_time_ = sent_time;
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
  }
  ConnectionStateOnSentPacket s;
  s.sent_time = sent_time;
  s.size = bytes;
  s.total_bytes_sent_at_last_acked_packet = total_bytes_sent_at_last_acked_packet_;
  s.last_acked_packet_sent_time = last_acked_packet_sent_time_;
  s.last_acked_packet_ack_time = last_acked_packet_ack_time_;
  s.send_time_state = SendTimeState{true,
                                    is_app_limited_,
                                    total_bytes_sent_,
                                    total_bytes_acked_,
                                    total_bytes_lost_,
                                    bytes_in_flight + bytes};
  map_.Emplace(packet_number, s);
}

// Picks the latest candidate whose acknowledged total does not exceed the given one, and discards
// the older ones. With candidates at 10, 20 and 30 KB and a packet sent when 25 KB were
// acknowledged, 20 KB is chosen and 10 KB is erased.
bool BandwidthSampler::ChooseA0Point(ByteCount total_bytes_acked, AckPoint* out) {
  if (a0_candidates_.empty()) return false;
  if (a0_candidates_.size() == 1) {
    *out = a0_candidates_.front();
    return true;
  }
  for (std::size_t i = 1; i < a0_candidates_.size(); ++i) {
    if (a0_candidates_[i].total_bytes_acked > total_bytes_acked) {
      *out = a0_candidates_[i - 1];
      a0_candidates_.erase(a0_candidates_.begin(),
                           a0_candidates_.begin() + static_cast<std::ptrdiff_t>(i - 1));
      return true;
    }
  }
  *out = a0_candidates_.back();
  a0_candidates_.erase(a0_candidates_.begin(), a0_candidates_.end() - 1);
  return true;
}

// Yields an invalid sample when the packet is unknown, when it was sent without a baseline, or
// when no time has passed since the chosen starting point.
BandwidthSample BandwidthSampler::OnPacketAcknowledged(Time ack_time, PacketNumber packet_number) {
  last_acked_packet_ = packet_number;
  ConnectionStateOnSentPacket* record = map_.GetEntry(packet_number);
  if (record == nullptr) return BandwidthSample{};
  const ConnectionStateOnSentPacket r = *record;
  // Totals and baselines move even if no sample comes out below, because packets sent from now on
  // are measured against them.
  total_bytes_acked_ += r.size;
  total_bytes_sent_at_last_acked_packet_ = r.send_time_state.total_bytes_sent;
  last_acked_packet_sent_time_ = r.sent_time;
  last_acked_packet_ack_time_ = ack_time;
  if (overestimate_avoidance) UpdateRecentAckPoints(ack_time, total_bytes_acked_);
  // The phase ends with the first acknowledged packet sent after it was marked; earlier packets
  // still belong to it.
  if (is_app_limited_ && (end_of_app_limited_phase_ == 0 || packet_number > end_of_app_limited_phase_)) {
    is_app_limited_ = false;
  }
  if (r.last_acked_packet_sent_time == 0) return BandwidthSample{};

  // Stays infinite when the packet left no later than its baseline, so that the minimum below
  // falls to the acknowledgement rate.
  Bandwidth send_rate = kInfiniteBandwidth;
  if (r.sent_time > r.last_acked_packet_sent_time) {
    if (r.send_time_state.total_bytes_sent == r.total_bytes_sent_at_last_acked_packet) {
      send_rate = 0;
    } else {
      send_rate = BandwidthFromBytesAndTimeDelta(
          r.send_time_state.total_bytes_sent - r.total_bytes_sent_at_last_acked_packet,
          r.sent_time - r.last_acked_packet_sent_time);
    }
  }
  AckPoint a0{r.last_acked_packet_ack_time, r.send_time_state.total_bytes_acked};
  if (overestimate_avoidance) {
    AckPoint chosen;
    if (ChooseA0Point(r.send_time_state.total_bytes_acked, &chosen)) a0 = chosen;
  }
  if (ack_time <= a0.ack_time) return BandwidthSample{};
  Bandwidth ack_rate =
      total_bytes_acked_ == a0.total_bytes_acked
          ? 0
          : BandwidthFromBytesAndTimeDelta(total_bytes_acked_ - a0.total_bytes_acked, ack_time - a0.ack_time);
  BandwidthSample sample;
  // The slower rate counts, as bunched acknowledgements or a burst of sends can inflate one of
  // them. 50,000 bytes sent in 20 ms (20 Mbit/s) and acknowledged in 25 ms (16 Mbit/s) give 16
  // Mbit/s.
  sample.bandwidth = std::min(ack_rate, send_rate);
  sample.rtt = ack_time - r.sent_time;
  sample.send_rate = send_rate;
  sample.state_at_send = r.send_time_state;
  sample.state_at_send.is_valid = true;
  return sample;
}

// Folds one batch into a single result: the smallest RTT, the largest bandwidth and the send state
// of the newest packet. An event with losses alone carries only that state.
CongestionEventSample BandwidthSampler::OnCongestionEvent(Time ack_time,
                                                          std::span<const AckedPacketInfo> acked,
                                                          std::span<const LostPacketInfo> lost,
                                                          Bandwidth max_bandwidth, Bandwidth upper_bound,
                                                          RoundTripCount round) {
  CongestionEventSample event;
  SendTimeState last_lost_state;
  for (const auto& p : lost) {
    total_bytes_lost_ += p.bytes_lost;
    if (auto* r = map_.GetEntry(p.packet_number)) {
      last_lost_state = r->send_time_state;
      last_lost_state.is_valid = true;
    }
  }
  if (acked.empty()) {
    event.LastPacketSendState = last_lost_state;
    return event;
  }
  SendTimeState last_acked_state;
  Bandwidth max_send_rate = 0;
  for (const auto& p : acked) {
    BandwidthSample s = OnPacketAcknowledged(ack_time, p.packet_number);
    if (!s.state_at_send.is_valid) continue;
    last_acked_state = s.state_at_send;
    if (s.rtt > 0) event.SampleRTT = std::min(event.SampleRTT, s.rtt);
    // The app-limited mark must come from the same packet as the bandwidth, since the caller uses
    // it to decide whether that figure may enter the filter.
    if (s.bandwidth > event.SampleMaxBandwidth) {
      event.SampleMaxBandwidth = s.bandwidth;
      event.SampleIsAppLimited = s.state_at_send.is_app_limited;
    }
    if (s.send_rate != kInfiniteBandwidth && s.send_rate > max_send_rate) max_send_rate = s.send_rate;
  }
  if (!last_acked_state.is_valid) {
    event.LastPacketSendState = last_lost_state;
  } else if (last_lost_state.is_valid && !lost.empty() &&
             lost.back().packet_number > acked.back().packet_number) {
    event.LastPacketSendState = last_lost_state;
  } else {
    event.LastPacketSendState = last_acked_state;
  }
  // The tracker gets the best bandwidth known, this event included; too low a figure would make
  // ordinary acknowledgements look like surplus.
  bool is_new_max = event.SampleMaxBandwidth > max_bandwidth;
  Bandwidth bandwidth = std::max(max_bandwidth, event.SampleMaxBandwidth);
  if (limit_tracker_by_send_rate) bandwidth = std::max(bandwidth, max_send_rate);
  bandwidth = std::min(bandwidth, upper_bound);

  ByteCount newly = total_bytes_acked_ - total_bytes_acked_after_last_ack_event_;
  // Unknown packets leave the total unchanged, and then the tracker is left alone.
  if (newly != 0) {
    total_bytes_acked_after_last_ack_event_ = total_bytes_acked_;
    event.ExtraAcked = tracker_.Update(bandwidth, is_new_max, round, last_sent_packet_, last_acked_packet_,
                                       last_acked_packet_ack_time_, newly);
    // Zero marks a new aggregation epoch, and its start is a good point to measure later rates
    // from. The earlier of the two recent points is preferred once it has bytes to its name.
    if (overestimate_avoidance && event.ExtraAcked == 0) {
      a0_candidates_.push_back(recent_ack_points_[0].total_bytes_acked != 0 ? recent_ack_points_[0]
                                                                            : recent_ack_points_[1]);
    }
  }
  return event;
}

// Without a usable rate the full burst of ten datagrams is granted, so pacing doesn't hold the
// flow back.
ByteCount Pacer::BytesForInterval(Duration delta) const {
  Bandwidth b = get_bandwidth_();
  if (b == 0 || b == kInfiniteBandwidth) return 10 * max_datagram_size_;
  return BytesFromBandwidthAndTimeDelta(b, delta);
}

// At least 1 ms, to spare the timer: at 20 Mbit/s, 1280 bytes need only 512 us, and the budget
// gathered in the rest of the wait lets more packets follow.
Duration Pacer::IntervalForBytes(ByteCount bytes) const {
  Bandwidth b = get_bandwidth_();
  if (b == 0 || b == kInfiniteBandwidth) return 0;
  Duration micros = Saturate(static_cast<__int128>(bytes) * 8'000'000 / b);
  return std::max<Duration>(micros * tarvo::quic::kMicrosecond, tarvo::quic::kMillisecond);
}

// What was left after the last send plus what the rate has earned since, capped at ten datagrams
// so that a long pause doesn't turn into a large burst.
ByteCount Pacer::Budget(Time now) const {
  ByteCount limit = 10 * max_datagram_size_;
  if (last_sent_time_ == 0) return limit;
  return std::min<ByteCount>(
      limit, Saturate(static_cast<__int128>(budget_at_last_sent_) + BytesForInterval(now - last_sent_time_)));
}

void Pacer::OnPacketSent(Time sent_time, ByteCount size) {
  // Must precede the change of last_sent_time_, as Budget measures the elapsed time from it.
  if (last_sent_time_ != 0) budget_at_last_sent_ = Budget(sent_time);
  last_sent_time_ = sent_time;
  budget_at_last_sent_ = std::max<ByteCount>(budget_at_last_sent_ - size, 0);
}

// Returns 0 for "now" when a full datagram is already covered; otherwise the wait is for the
// missing bytes only.
Time Pacer::TimeUntilSend() const {
  if (last_sent_time_ == 0 || budget_at_last_sent_ >= max_datagram_size_) return 0;
  return last_sent_time_ + IntervalForBytes(max_datagram_size_ - budget_at_last_sent_);
}

// Windows are given in packets and kept in bytes: 32 packets of 1280 are 40,960. The pacer's
// callback captures this object's address, so the sender must stay where it was built. The
// clock-based seed makes the starting gain phase differ between runs.
BbrSender::BbrSender(const Clock* /*clock*/, ByteCount mds, ByteCount initial_packets, ByteCount max_packets,
                     BbrConfig config)
    : random_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count())),
      max_bandwidth_(10, {}, congestion::FilterEmpty::kUntilFirstSample),
      congestion_window_(initial_packets * mds),
      initial_congestion_window_(initial_packets * mds),
      max_congestion_window_(max_packets * mds),
      min_congestion_window_(config.MinCongestionWindowPackets > 0 ? config.MinCongestionWindowPackets * mds
                                                                   : 4 * mds),
      high_gain_(config.UseDerivedHighGain ? 2.773 : 2.885),
      drain_gain_(config.UseDerivedHighGain ? 0.5 : 1.0 / 2.885),
      pacing_gain_(high_gain_),
      num_startup_rtts_(config.NumStartupRTTs),
      recovery_window_(max_packets * mds),
      enable_ack_aggregation_during_startup_(config.EnableAckAggregationDuringStartup),
      expire_ack_aggregation_in_startup_(config.ExpireAckAggregationInStartup),
      drain_to_target_(config.DrainToTarget),
      detect_overshooting_(config.DetectOvershooting),
      bytes_lost_multiplier_(config.BytesLostMultiplierWhileDetectingOvershooting),
      cwnd_to_calculate_min_pacing_rate_(initial_packets * mds),
      max_cwnd_with_network_parameters_adjusted_(config.MaxCongestionWindowWithNetworkParametersAdjusted),
      exit_startup_on_loss_even_if_app_limited_(config.ExitStartupOnLossEvenIfAppLimited),
      max_datagram_size_(mds),
      pacer_([this] { return PacingRate(); }) {
  pacer_.SetMaxDatagramSize(mds);
  sampler_.overestimate_avoidance = config.OverestimateAvoidance;
  sampler_.limit_tracker_by_send_rate = config.LimitMaxAckHeightTrackerBySendRate;
  if (config.OverestimateAvoidance) sampler_.Tracker().threshold = 2.0;
  sampler_.Tracker().start_new_epoch_after_full_round = config.StartNewAggregationEpochAfterFullRound;
  if (config.MaxAckHeightTrackerWindowMultiplier > 0) {
    sampler_.Tracker().SetWindow(10 *
                                 static_cast<RoundTripCount>(config.MaxAckHeightTrackerWindowMultiplier));
  }
}

std::unique_ptr<BbrSender> NewBbrSenderWithConfig(const Clock* clock, ByteCount mds,
                                                  ByteCount initial_packets, ByteCount max_packets,
                                                  BbrConfig config) {
  return std::make_unique<BbrSender>(clock, mds, initial_packets, max_packets, config);
}

// In kProbeRtt the minimum is returned while congestion_window_ keeps its value, so the flow
// resumes from there afterwards. In recovery the smaller of the two windows holds.
ByteCount BbrSender::GetCongestionWindow() {
  if (mode_ == Mode::kProbeRtt) return min_congestion_window_;
  if (InRecovery()) return std::min(congestion_window_, recovery_window_);
  return congestion_window_;
}

// With a full window it is the network that limits the flow, so the samples stay unmarked.
void BbrSender::OnAppLimited(ByteCount bytes_in_flight) {
  if (bytes_in_flight < GetCongestionWindow()) sampler_.OnAppLimited();
}

void BbrSender::OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber packet_number,
                             ByteCount bytes, bool is_retransmittable) {
  pacer_.OnPacketSent(sent_time, bytes);
  last_sent_packet_ = packet_number;
  // Remembered until the next congestion event, where it holds back kProbeRtt: after an idle spell
  // the minimum RTT may look expired merely because nothing was measured.
  if (bytes_in_flight == 0 && sampler_.IsAppLimited()) exiting_quiescence_ = true;
  sampler_.OnPacketSent(sent_time, packet_number, bytes, bytes_in_flight, is_retransmittable);
}

// Until a rate is set, the initial window is spread over the minimum RTT and raised by the startup
// gain: 40,960 bytes in 100 ms are 3.28 Mbit/s, times 2.885 about 9.45.
Bandwidth BbrSender::PacingRate() const {
  if (pacing_rate_ != 0) return pacing_rate_;
  return static_cast<Bandwidth>(high_gain_ * static_cast<double>(BandwidthFromBytesAndTimeDelta(
                                                 initial_congestion_window_, GetMinRtt())));
}

// Prefers its own minimum, then the transport's, then the fixed 100 ms, so the result is positive
// and usable in a division.
Duration BbrSender::GetMinRtt() const {
  if (min_rtt_ > 0) return min_rtt_;
  if (rtt_stats_ != nullptr && rtt_stats_->MinRTT() > 0) return rtt_stats_->MinRTT();
  return kInitialRtt;
}

// The bandwidth-delay product times the gain: 20 Mbit/s, 40 ms and a gain of 2 give 200,000 bytes.
// With no bandwidth yet, the initial window takes the product's place.
ByteCount BbrSender::GetTargetCongestionWindow(double gain) const {
  ByteCount bdp = BytesFromBandwidthAndTimeDelta(max_bandwidth_.GetBest(), GetMinRtt());
  auto w = static_cast<ByteCount>(static_cast<double>(bdp) * gain);
  if (w == 0) w = static_cast<ByteCount>(static_cast<double>(initial_congestion_window_) * gain);
  return std::max(w, min_congestion_window_);
}

void BbrSender::UpdateRecoveryState(PacketNumber last_acked, bool has_losses, bool is_round_start) {
  // Each loss pushes the end back, so recovery lasts until an event without losses acknowledges a
  // packet sent after the latest loss.
  if (has_losses) end_recovery_at_ = last_sent_packet_;
  switch (recovery_state_) {
    case RecoveryState::kNotInRecovery:
      if (has_losses) {
        recovery_state_ = RecoveryState::kConservation;
        // Zero tells CalculateRecoveryWindow, later in the same event, to seed the window from the
        // bytes in flight.
        recovery_window_ = 0;
        // Starts a fresh round here, so conservation lasts a whole round trip from the loss.
        current_round_trip_end_ = last_sent_packet_;
      }
      break;
    case RecoveryState::kConservation:
      if (is_round_start) recovery_state_ = RecoveryState::kGrowth;
      // The exit test below applies to both states, so conservation can end without passing
      // through an event in growth.
      [[fallthrough]];
    case RecoveryState::kGrowth:
      if (!has_losses && last_acked > end_recovery_at_) recovery_state_ = RecoveryState::kNotInRecovery;
      break;
  }
}

// The order matters: the round count comes before the filter update it stamps, the samples before
// the mode changes they decide, and the modes before the rate and windows that use their gains.
void BbrSender::OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                                    std::span<const AckedPacketInfo> acked,
                                    std::span<const LostPacketInfo> lost) {
  ByteCount acked_before = sampler_.TotalBytesAcked();
  ByteCount lost_before = sampler_.TotalBytesLost();
  bytes_in_flight_ = prior_in_flight;
  for (const auto& p : acked) bytes_in_flight_ = std::max<ByteCount>(bytes_in_flight_ - p.bytes_acked, 0);
  for (const auto& p : lost) bytes_in_flight_ = std::max<ByteCount>(bytes_in_flight_ - p.bytes_lost, 0);

  bool is_round_start = false;
  if (!acked.empty()) {
    PacketNumber last_acked = acked.back().packet_number;
    // A round ends when a packet sent after its start is acknowledged. With the end at 40 and 75
    // sent so far, acknowledging 41 starts a round that ends at 75.
    if (last_acked > current_round_trip_end_ || current_round_trip_end_ == 0) {
      ++round_trip_count_;
      current_round_trip_end_ = last_sent_packet_;
      is_round_start = true;
    }
    // Recovery is not entered before full bandwidth is reached, so losses during startup don't
    // shrink the window through this path.
    if (is_at_full_bandwidth_) UpdateRecoveryState(last_acked, !lost.empty(), is_round_start);
  }

  CongestionEventSample sample = sampler_.OnCongestionEvent(event_time, acked, lost, max_bandwidth_.GetBest(),
                                                            kInfiniteBandwidth, round_trip_count_);
  if (sample.LastPacketSendState.is_valid) {
    last_sample_is_app_limited_ = sample.LastPacketSendState.is_app_limited;
    if (!last_sample_is_app_limited_) has_non_app_limited_sample_ = true;
  }
  if (acked_before != sampler_.TotalBytesAcked()) {
    // An app-limited sample shows only what the application offered, so it may raise the estimate
    // but not age it downwards.
    if (!sample.SampleIsAppLimited || sample.SampleMaxBandwidth > max_bandwidth_.GetBest()) {
      max_bandwidth_.Update(sample.SampleMaxBandwidth, round_trip_count_);
    }
  }
  bool min_rtt_expired = false;
  if (sample.SampleRTT > 0 && sample.SampleRTT != tarvo::quic::kInfiniteDuration) {
    // Worked out before the timestamp is renewed, because the result also triggers kProbeRtt
    // below. On expiry a higher RTT is accepted too, which lets the minimum follow a path that
    // became longer.
    min_rtt_expired = min_rtt_ > 0 && event_time - min_rtt_timestamp_ > kMinRttExpiry;
    if (min_rtt_expired || sample.SampleRTT < min_rtt_ || min_rtt_ == 0) {
      min_rtt_ = sample.SampleRTT;
      min_rtt_timestamp_ = event_time;
    }
  }
  ByteCount bytes_lost = sampler_.TotalBytesLost() - lost_before;
  if (!lost.empty()) {
    ++num_loss_events_in_round_;
    bytes_lost_in_round_ += bytes_lost;
  }
  if (mode_ == Mode::kProbeBw) UpdateGainCyclePhase(event_time, prior_in_flight, !lost.empty());
  if (is_round_start && !is_at_full_bandwidth_) CheckIfFullBandwidthReached(sample.LastPacketSendState);
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);

  ByteCount bytes_acked = sampler_.TotalBytesAcked() - acked_before;
  CalculatePacingRate(bytes_lost);
  CalculateCongestionWindow(bytes_acked, sample.ExtraAcked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);
  // Cleared last: the full-bandwidth check above needs the losses of the round that has just
  // ended.
  if (is_round_start) {
    num_loss_events_in_round_ = 0;
    bytes_lost_in_round_ = 0;
  }
}

void BbrSender::EnterProbeBandwidthMode(Time now) {
  mode_ = Mode::kProbeBw;
  congestion_window_gain_ = congestion_window_gain_constant_;
  // Any phase but the draining one may come first: 0 stays 0, and 1 to 6 become 2 to 7. Draining
  // makes sense only after a probe has built a queue.
  int offset = std::uniform_int_distribution<int>(0, 6)(random_);
  cycle_current_offset_ = offset == 0 ? 0 : offset + 1;
  last_cycle_start_ = now;
  pacing_gain_ = kPacingGain[cycle_current_offset_];
}

// A phase normally lasts one minimum RTT, but probing and draining also depend on the bytes in
// flight. With a product of 100,000 bytes, probing goes on until 125,000 were in flight or a loss
// occurs, and draining stops as soon as 100,000 or less remain.
void BbrSender::UpdateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses) {
  bool advance = now - last_cycle_start_ > GetMinRtt();
  if (pacing_gain_ > 1 && !has_losses && prior_in_flight < GetTargetCongestionWindow(pacing_gain_)) {
    advance = false;
  }
  if (pacing_gain_ < 1 && bytes_in_flight_ <= GetTargetCongestionWindow(1)) advance = true;
  if (!advance) return;
  double old_gain = pacing_gain_;
  cycle_current_offset_ = (cycle_current_offset_ + 1) % 8;
  last_cycle_start_ = now;
  // The phase number moves on but the low gain stays, so draining continues under the cruise phase
  // until the queue is gone.
  if (drain_to_target_ && old_gain < 1 && kPacingGain[cycle_current_offset_] == 1 &&
      bytes_in_flight_ > GetTargetCongestionWindow(1)) {
    return;
  }
  pacing_gain_ = kPacingGain[cycle_current_offset_];
}

// Needs at least 8 loss events in the round and more than 2% of the bytes in flight lost: above
// 2,000 of 100,000. Isolated losses thus don't end startup.
bool BbrSender::LossTest(const SendTimeState& state) const {
  return num_loss_events_in_round_ >= 8 && state.is_valid && state.bytes_in_flight > 0 &&
         bytes_lost_in_round_ > 0 &&
         static_cast<double>(bytes_lost_in_round_) > 0.02 * static_cast<double>(state.bytes_in_flight);
}

void BbrSender::CheckIfFullBandwidthReached(const SendTimeState& state) {
  if (exit_startup_on_loss_even_if_app_limited_ && LossTest(state)) is_at_full_bandwidth_ = true;
  // A round limited by the application says nothing about the path, so it neither counts as a
  // stall nor moves the baseline.
  if (last_sample_is_app_limited_) return;
  Bandwidth best = max_bandwidth_.GetBest();
  if (best < static_cast<Bandwidth>(1.25 * static_cast<double>(bandwidth_at_last_round_))) {
    ++rounds_without_bandwidth_gain_;
    if (rounds_without_bandwidth_gain_ >= num_startup_rtts_ ||
        (!exit_startup_on_loss_even_if_app_limited_ && LossTest(state))) {
      is_at_full_bandwidth_ = true;
    }
    return;
  }
  bandwidth_at_last_round_ = best;
  rounds_without_bandwidth_gain_ = 0;
  if (expire_ack_aggregation_in_startup_) sampler_.Tracker().Reset(round_trip_count_);
}

// Both tests run in one event, so a flow with little in flight can pass from startup through drain
// into kProbeBw at once.
void BbrSender::MaybeExitStartupOrDrain(Time now) {
  if (mode_ == Mode::kStartup && is_at_full_bandwidth_) {
    mode_ = Mode::kDrain;
    pacing_gain_ = drain_gain_;
    congestion_window_gain_ = high_cwnd_gain_;
  }
  if (mode_ == Mode::kDrain && bytes_in_flight_ <= GetTargetCongestionWindow(1)) EnterProbeBandwidthMode(now);
}

void BbrSender::MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != Mode::kProbeRtt) {
    mode_ = Mode::kProbeRtt;
    pacing_gain_ = 1;
    exit_probe_rtt_at_ = 0;
  }
  if (mode_ == Mode::kProbeRtt) {
    // Repeated on each event in this mode, so that the low rate caused by the tiny window isn't
    // taken for the path's bandwidth.
    sampler_.OnAppLimited();
    if (exit_probe_rtt_at_ == 0) {
      // The 200 ms begin only once the flight has drained to about the minimum window; before
      // that, RTT samples would still include the queue.
      if (bytes_in_flight_ < min_congestion_window_ + max_datagram_size_) {
        exit_probe_rtt_at_ = now + kProbeRttTime;
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (is_round_start) probe_rtt_round_passed_ = true;
      // Both the time and a full round must pass, so that on long paths an RTT measured with the
      // small flight has come back.
      if (now >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        // Restarts the 10 s expiry even if no lower RTT was seen; otherwise the next event could
        // lead straight back into this mode.
        min_rtt_timestamp_ = now;
        // A flow that had not filled the path yet goes back to startup to finish its search.
        if (is_at_full_bandwidth_) {
          EnterProbeBandwidthMode(now);
        } else {
          mode_ = Mode::kStartup;
          pacing_gain_ = high_gain_;
          congestion_window_gain_ = high_cwnd_gain_;
        }
      }
    }
  }
  exiting_quiescence_ = false;
}

// After full bandwidth the rate follows the estimate both ways. Before that it only rises, except
// when overshooting is detected, so one weak sample doesn't slow the startup.
void BbrSender::CalculatePacingRate(ByteCount bytes_lost) {
  Bandwidth best = max_bandwidth_.GetBest();
  if (best == 0) return;
  auto target = static_cast<Bandwidth>(pacing_gain_ * static_cast<double>(best));
  if (is_at_full_bandwidth_) {
    pacing_rate_ = target;
    return;
  }
  Duration stats_min = rtt_stats_ != nullptr ? rtt_stats_->MinRTT() : 0;
  // The first rate comes from the transport's RTT rather than from the first bandwidth samples.
  if (pacing_rate_ == 0 && stats_min > 0) {
    pacing_rate_ = BandwidthFromBytesAndTimeDelta(initial_congestion_window_, stats_min);
    return;
  }
  if (detect_overshooting_) {
    bytes_lost_while_detecting_overshooting_ += bytes_lost;
    // Lowers a startup rate that exceeds the estimate, once losses confirm it. Without a sample
    // free of app limits, more must be lost: with a multiplier of 2 and a 40,960-byte initial
    // window, over 20,480 bytes. This happens at most once, as the flag is then cleared.
    if (pacing_rate_ > target && bytes_lost_while_detecting_overshooting_ > 0 &&
        (has_non_app_limited_sample_ ||
         bytes_lost_while_detecting_overshooting_ * bytes_lost_multiplier_ > initial_congestion_window_)) {
      pacing_rate_ =
          std::max(target, BandwidthFromBytesAndTimeDelta(cwnd_to_calculate_min_pacing_rate_, GetMinRtt()));
      bytes_lost_while_detecting_overshooting_ = 0;
      detect_overshooting_ = false;
    }
  }
  pacing_rate_ = std::max(pacing_rate_, target);
}

void BbrSender::CalculateCongestionWindow(ByteCount bytes_acked, ByteCount excess_acked) {
  if (mode_ == Mode::kProbeRtt) return;
  ByteCount target = GetTargetCongestionWindow(congestion_window_gain_);
  if (is_at_full_bandwidth_) {
    // Room for bunched acknowledgements, so the sender doesn't run dry while waiting for the next
    // batch.
    target += sampler_.Tracker().Get();
    congestion_window_ = std::min(congestion_window_ + bytes_acked, target);
  } else {
    if (enable_ack_aggregation_during_startup_) target += excess_acked;
    // Until one initial window has been acknowledged, growth ignores the target, which still rests
    // on few samples.
    if (congestion_window_ < target || sampler_.TotalBytesAcked() < initial_congestion_window_) {
      congestion_window_ += bytes_acked;
    }
  }
  congestion_window_ = std::clamp(congestion_window_, min_congestion_window_, max_congestion_window_);
}

void BbrSender::CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost) {
  if (recovery_state_ == RecoveryState::kNotInRecovery) return;
  // The first event of recovery seeds the window with what is in flight plus what was just
  // acknowledged, so one packet may leave for each one delivered.
  if (recovery_window_ == 0) {
    recovery_window_ = std::max(bytes_in_flight_ + bytes_acked, min_congestion_window_);
    return;
  }
  recovery_window_ = recovery_window_ >= bytes_lost ? recovery_window_ - bytes_lost : max_datagram_size_;
  // Conservation only subtracts losses, while growth also adds acknowledged bytes, as in slow
  // start. From 100,000 with 2,560 lost and 1,280 acknowledged, the results are 97,440 and 98,720
  // before the floor below.
  if (recovery_state_ == RecoveryState::kGrowth) recovery_window_ += bytes_acked;
  recovery_window_ = std::max({recovery_window_, bytes_in_flight_ + bytes_acked, min_congestion_window_});
}

void BbrSender::SetMaxDatagramSize(ByteCount size) {
  // The transport never lowers the size; a lower one is refused.
  if (size < max_datagram_size_ || size <= 0) return;
  // The old values are kept because the comparisons further down must use the limits from before
  // scaling.
  ByteCount old_min = min_congestion_window_;
  ByteCount old_initial = initial_congestion_window_;
  ByteCount old = max_datagram_size_;
  max_datagram_size_ = size;
  if (size != old) {
    // Multiplied before dividing, so whole packet counts survive: 40,960 * 1452 / 1280 is 46,464,
    // again 32 packets.
    initial_congestion_window_ = initial_congestion_window_ * size / old;
    max_congestion_window_ = max_congestion_window_ * size / old;
    min_congestion_window_ = min_congestion_window_ * size / old;
    cwnd_to_calculate_min_pacing_rate_ = cwnd_to_calculate_min_pacing_rate_ * size / old;
    max_cwnd_with_network_parameters_adjusted_ = max_cwnd_with_network_parameters_adjusted_ * size / old;
  }
  // A window sitting exactly at the old minimum or initial size moves with it; one that has grown
  // by measurement keeps its bytes and is only fitted into the new limits.
  if (congestion_window_ == old_min) {
    congestion_window_ = min_congestion_window_;
  } else if (congestion_window_ == old_initial) {
    congestion_window_ = initial_congestion_window_;
  } else {
    congestion_window_ = std::clamp(congestion_window_, min_congestion_window_, max_congestion_window_);
  }
  recovery_window_ = std::clamp(recovery_window_, min_congestion_window_, max_congestion_window_);
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace corvane::vellquic::congestion_bbr1
