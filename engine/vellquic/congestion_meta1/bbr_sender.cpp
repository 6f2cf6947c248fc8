/*
 * Estimates path capacity from acks and turns it into a congestion window, stepping through
 * startup, drain, bandwidth-probing and RTT-probing modes. Each tracked send leaves a snapshot of
 * the running totals in the sampler; its ack turns the snapshot into a bandwidth and RTT sample
 * for the windowed maximum and the minimum RTT. Acks and losses run the mode changes first and the
 * window calculation last, so the window uses the new mode's gains. The pacer calls back into the
 * window-over-RTT estimate, so its rate follows the window.
 */
#include "engine/vellquic/congestion_meta1/bbr_sender.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <random>

namespace corvane::vellquic::congestion_meta1 {

namespace {

// The gains average 1 over a cycle, (1.25 + 0.75 + 6) / 8: one phase probes above the estimate,
// the next drains the queue this may build, and six cruise.
constexpr double kPacingGain[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr int kGainCycleLength = 8;
constexpr std::int64_t kBandwidthWindowSize = kGainCycleLength + 2;
constexpr double kStartupGrowthTarget = 1.25;
constexpr Duration kInitialRtt = 100 * tarvo::quic::kMillisecond;
constexpr Duration kMinRttExpiry = 10 * tarvo::quic::kSecond;
constexpr Duration kProbeRttTime = 200 * tarvo::quic::kMillisecond;
constexpr ByteCount kMaxWindowPackets = 10000;

// The window formulas mix bytes, bits per second and nanoseconds without
// conversion; their products saturate rather than overflow.
ByteCount SaturatingProduct(double v) {
  // A 64-bit maximum rounds up to 2^63 as a double, so equality must saturate too: casting 2^63
  // back to a signed 64-bit integer is undefined.
  if (v >= static_cast<double>(std::numeric_limits<ByteCount>::max()))
    return std::numeric_limits<ByteCount>::max();
  return static_cast<ByteCount>(v);
}

std::mutex g_random_mu;
// Picks 0 or 2 to 7, never 1, so a cycle cannot begin in the 0.75 draining phase: remainder 0
// stays 0, 1 becomes 2, 6 becomes 7. Senders share the generator, hence the lock.
int RandomOffset() {
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lock(g_random_mu);
  int offset = static_cast<int>(gen() % 7);
  return offset == 0 ? 0 : offset + 1;
}

}  // namespace

// Keeps a best sample and two later runners-up, so that a recent one can take over when the best
// ages out. A sample that ties or beats the best, or arrives after even the newest entry has
// expired, takes all three slots. With a window of 10, a best from time 5 still counts at 15 and
// is dropped at 16.
void IntWindowedFilter::Update(std::int64_t sample, std::int64_t time) {
  if (estimates_[0].time == 0 || sample >= estimates_[0].sample ||
      time - estimates_[2].time > window_length_) {
    for (auto& e : estimates_) e = {sample, time};
    return;
  }
  if (sample >= estimates_[1].sample) {
    estimates_[1] = {sample, time};
    estimates_[2] = estimates_[1];
  } else if (sample >= estimates_[2].sample) {
    estimates_[2] = {sample, time};
  }
  if (time - estimates_[0].time > window_length_) {
    estimates_[0] = estimates_[1];
    estimates_[1] = estimates_[2];
    estimates_[2] = {sample, time};
    if (time - estimates_[0].time > window_length_) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
    }
    return;
  }
  if (estimates_[1].sample == estimates_[0].sample && time - estimates_[1].time > (window_length_ >> 2)) {
    estimates_[1] = {sample, time};
    estimates_[2] = estimates_[1];
    return;
  }
  if (estimates_[2].sample == estimates_[1].sample && time - estimates_[2].time > (window_length_ >> 1)) {
    estimates_[2] = {sample, time};
  }
}

void MapBandwidthSampler::OnPacketSent(Time sent_time, PacketNumber packet_number, ByteCount bytes,
                                       ByteCount bytes_in_flight, bool is_retransmittable) {
  last_send_packet_ = packet_number;
  if (!is_retransmittable) return;
  total_bytes_sent_ += bytes;
  // Nothing is in flight, so the idle gap must not count as delivery time: the baseline restarts
  // at this packet. Its own send interval is then zero, which leaves the send rate infinite and
  // lets the ack rate decide.
  if (bytes_in_flight == 0) {
    last_acked_packet_ack_time_ = sent_time;
    last_acked_packet_sent_time_ = sent_time;
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
  }
  if (states_.count(packet_number) != 0) return;
  State s;
  s.send_time = sent_time;
  s.size = bytes;
  s.total_bytes_sent_at_last_acked_packet = total_bytes_sent_at_last_acked_packet_;
  s.last_acked_packet_sent_time = last_acked_packet_sent_time_;
  s.last_acked_packet_ack_time = last_acked_packet_ack_time_;
  s.send_time_state =
      BbrSendTimeState{true, is_app_limited_, total_bytes_sent_, total_bytes_acked_, total_bytes_lost_};
  states_.emplace(packet_number, s);
}

// Removes the packet's record and reports the lower of two rates: 9600 bytes sent over 10 ms and
// 6000 acked over 10 ms give 7.68 and 4.8 Mbit/s, so 4.8 is returned. An unknown packet, such as
// one already acked or declared lost, gives an empty sample and leaves the totals alone.
BbrBandwidthSample MapBandwidthSampler::OnPacketAcknowledged(Time ack_time, PacketNumber packet_number) {
  auto it = states_.find(packet_number);
  if (it == states_.end()) return BbrBandwidthSample{};
  State r = it->second;
  states_.erase(it);
  total_bytes_acked_ += r.size;
  total_bytes_sent_at_last_acked_packet_ = r.send_time_state.total_bytes_sent;
  last_acked_packet_sent_time_ = r.send_time;
  last_acked_packet_ack_time_ = ack_time;
  if (is_app_limited_ && packet_number > end_of_app_limited_phase_) is_app_limited_ = false;
  if (r.last_acked_packet_sent_time == 0) return BbrBandwidthSample{};
  Bandwidth send_rate = kInfiniteBandwidth;
  if (r.send_time > r.last_acked_packet_sent_time) {
    send_rate =
        BandwidthFromDelta(r.send_time_state.total_bytes_sent - r.total_bytes_sent_at_last_acked_packet,
                           r.send_time - r.last_acked_packet_sent_time);
  }
  if (ack_time - r.last_acked_packet_ack_time <= 0) return BbrBandwidthSample{};
  Bandwidth ack_rate = BandwidthFromDelta(total_bytes_acked_ - r.send_time_state.total_bytes_acked,
                                          ack_time - r.last_acked_packet_ack_time);
  BbrBandwidthSample sample;
  sample.bandwidth = std::min(send_rate, ack_rate);
  sample.rtt = ack_time - r.send_time;
  sample.state_at_send = r.send_time_state;
  return sample;
}

void MapBandwidthSampler::OnPacketLost(PacketNumber packet_number) {
  auto it = states_.find(packet_number);
  if (it == states_.end()) return;
  total_bytes_lost_ += it->second.size;
  states_.erase(it);
}

BbrSender::BbrSender(const Clock* /*clock*/, ByteCount initial_max_datagram_size,
                     ByteCount initial_congestion_window, ByteCount /*initial_max_congestion_window*/)
    : max_bandwidth_(kBandwidthWindowSize),
      max_ack_height_(kBandwidthWindowSize),
      congestion_window_(initial_congestion_window),
      initial_congestion_window_(initial_congestion_window),
      pacer_([this] { return BandwidthEstimate(); }),
      max_datagram_size_(initial_max_datagram_size) {}

std::unique_ptr<BbrSender> NewBBRSender(const Clock* clock, ByteCount initial_max_datagram_size,
                                        ByteCount initial_congestion_window,
                                        ByteCount initial_max_congestion_window) {
  return std::make_unique<BbrSender>(clock, initial_max_datagram_size, initial_congestion_window,
                                     initial_max_congestion_window);
}

ByteCount BbrSender::MinWindow() const {
  return SaturatingProduct(static_cast<double>(max_datagram_size_) *
                           static_cast<double>(initial_congestion_window_));
}

// Divides the current window by the smoothed RTT rather than reading the bandwidth filter: 120000
// bytes over 50 ms is 19.2 Mbit/s. Until a provider is set and has an RTT, the result is infinite.
Bandwidth BbrSender::BandwidthEstimate() const {
  if (rtt_stats_ == nullptr || rtt_stats_->SmoothedRTT() == 0) return kInfiniteBandwidth;
  ByteCount window = mode_ == Mode::kProbeRtt ? MinWindow() : congestion_window_;
  return BandwidthFromDelta(window, rtt_stats_->SmoothedRTT());
}

// Also records the bytes in flight, which the drain and RTT-probing checks read later, since the
// ack path ignores its own prior_in_flight argument.
bool BbrSender::CanSend(ByteCount bytes_in_flight) {
  bytes_in_flight_ = bytes_in_flight;
  return bytes_in_flight < GetCongestionWindow();
}

ByteCount BbrSender::GetCongestionWindow() {
  return mode_ == Mode::kProbeRtt ? MinWindow() : congestion_window_;
}

Time BbrSender::TimeUntilSend(ByteCount bytes_in_flight) {
  bytes_in_flight_ = bytes_in_flight;
  return pacer_.TimeUntilSend();
}

Duration BbrSender::GetMinRtt() const { return min_rtt_ != 0 ? min_rtt_ : kInitialRtt; }

ByteCount BbrSender::TargetWindow(double gain) const {
  ByteCount window =
      SaturatingProduct(static_cast<double>(GetMinRtt()) * static_cast<double>(BandwidthEstimate()) * gain);
  if (window == 0) window = static_cast<ByteCount>(static_cast<double>(initial_congestion_window_) * gain);
  return std::max(window, MinWindow());
}

void BbrSender::OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber packet_number,
                             ByteCount bytes, bool is_retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  last_send_packet_ = packet_number;
  bytes_in_flight_ = bytes_in_flight;
  // Sending from idle during an app-limited phase: an expired minimum RTT then does not force a
  // probe on the next ack.
  if (bytes_in_flight == 0 && sampler_.IsAppLimited()) exiting_quiescence_ = true;
  if (aggregation_epoch_start_time_ == 0) aggregation_epoch_start_time_ = sent_time;
  sampler_.OnPacketSent(sent_time, packet_number, bytes, bytes_in_flight, is_retransmittable);
}

// Reports expiry even though the old minimum is replaced here, because the caller uses the result
// to start an RTT probe. With a minimum of 20 ms taken at 1 s, a 30 ms sample is ignored at 5 s
// but accepted at 11.5 s, returning true.
bool BbrSender::MaybeUpdateMinRtt(Time now, Duration sample) {
  bool expired = min_rtt_ != 0 && now > min_rtt_timestamp_ + kMinRttExpiry;
  if (expired || sample < min_rtt_ || min_rtt_ == 0) {
    min_rtt_ = sample;
    min_rtt_timestamp_ = now;
  }
  return expired;
}

// An epoch lasts while the bytes already acked in it exceed the expected amount; the surplus goes
// into max_ack_height_, from which the window calculation reads it. Once the expectation catches
// up, this ack opens a new epoch with no surplus.
ByteCount BbrSender::UpdateAckAggregationBytes(Time now, ByteCount newly_acked) {
  ByteCount expected = SaturatingProduct(static_cast<double>(max_bandwidth_.GetBest()) *
                                         static_cast<double>(now - aggregation_epoch_start_time_));
  if (expected < aggregation_epoch_bytes_) {
    aggregation_epoch_bytes_ += newly_acked;
    ByteCount excess = aggregation_epoch_bytes_ - expected;
    max_ack_height_.Update(excess, round_trip_count_);
    return excess;
  }
  aggregation_epoch_start_time_ = now;
  aggregation_epoch_bytes_ = newly_acked;
  return 0;
}

void BbrSender::OnPacketAcked(PacketNumber packet_number, ByteCount acked_bytes,
                              ByteCount /*prior_in_flight*/, Time event_time) {
  bool is_round_start = false;
  if (current_round_trip_end_ == 0 || packet_number > current_round_trip_end_) {
    ++round_trip_count_;
    current_round_trip_end_ = packet_number;
    is_round_start = true;
  }
  bool min_rtt_expired = false;
  if (acked_bytes != 0) {
    BbrBandwidthSample sample = sampler_.OnPacketAcknowledged(event_time, packet_number);
    last_sample_is_app_limited_ = sample.state_at_send.is_app_limited;
    // A sample taken while the application had too little to send understates the path, so it
    // counts only when it exceeds the current estimate.
    if (!sample.state_at_send.is_app_limited || sample.bandwidth > BandwidthEstimate()) {
      max_bandwidth_.Update(static_cast<std::int64_t>(sample.bandwidth), round_trip_count_);
    }
    // An empty sample has an infinite RTT; without this test it would become the minimum while
    // min_rtt_ is still 0.
    if (sample.rtt > 0 && sample.rtt < tarvo::quic::kInfiniteDuration) {
      min_rtt_expired = MaybeUpdateMinRtt(event_time, sample.rtt);
    }
  }
  ByteCount excess = UpdateAckAggregationBytes(event_time, acked_bytes);
  if (is_round_start && !is_at_full_bandwidth_) CheckIfFullBandwidthReached();
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);
  CalculateCongestionWindow(acked_bytes, excess);
}

void BbrSender::OnCongestionEvent(PacketNumber packet_number, ByteCount /*lost_bytes*/,
                                  ByteCount prior_in_flight) {
  Time now = tarvo::quic::MonotonicNow();
  sampler_.OnPacketLost(packet_number);
  if (mode_ == Mode::kProbeBw) UpdateGainCyclePhase(now, prior_in_flight, true);
  MaybeExitStartupOrDrain(now);
  MaybeEnterOrExitProbeRtt(now, false, false);
  CalculateCongestionWindow(0, 0);
}

// The baseline moves only on a 25% gain, so slow growth adds up across rounds: from 10 Mbit/s, 12
// counts as a round without gain, and 12.5 in the next clears the count. App-limited rounds
// neither count nor clear.
void BbrSender::CheckIfFullBandwidthReached() {
  if (last_sample_is_app_limited_) return;
  Bandwidth estimate = BandwidthEstimate();
  if (static_cast<double>(estimate) >= kStartupGrowthTarget * static_cast<double>(bandwidth_at_last_round_)) {
    bandwidth_at_last_round_ = estimate;
    rounds_without_bandwidth_gain_ = 0;
    return;
  }
  if (++rounds_without_bandwidth_gain_ >= num_startup_rtts_) is_at_full_bandwidth_ = true;
}

void BbrSender::MaybeExitStartupOrDrain(Time now) {
  if (mode_ == Mode::kStartup && is_at_full_bandwidth_) {
    mode_ = Mode::kDrain;
    pacing_gain_ = drain_gain_;
    congestion_window_gain_ = high_cwnd_gain_;
  }
  if (mode_ == Mode::kDrain && bytes_in_flight_ <= TargetWindow(1.0)) EnterProbeBandwidthMode(now);
}

void BbrSender::EnterProbeBandwidthMode(Time now) {
  mode_ = Mode::kProbeBw;
  congestion_window_gain_ = congestion_window_gain_const_;
  cycle_current_offset_ = RandomOffset();
  last_cycle_start_ = now;
  pacing_gain_ = kPacingGain[cycle_current_offset_];
}

void BbrSender::UpdateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses) {
  bool advance = now > last_cycle_start_ + GetMinRtt();
  // The probing phase is held past one minimum RTT until the bytes in flight reach its target,
  // unless losses show there is no room; the draining phase below ends as soon as the excess is
  // gone.
  if (pacing_gain_ > 1.0 && !has_losses && prior_in_flight < TargetWindow(pacing_gain_)) advance = false;
  if (pacing_gain_ < 1.0 && bytes_in_flight_ <= TargetWindow(1.0)) advance = true;
  if (advance) {
    cycle_current_offset_ = (cycle_current_offset_ + 1) % kGainCycleLength;
    last_cycle_start_ = now;
    pacing_gain_ = kPacingGain[cycle_current_offset_];
  }
}

void BbrSender::MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != Mode::kProbeRtt) {
    mode_ = Mode::kProbeRtt;
    pacing_gain_ = 1.0;
    exit_probe_rtt_at_ = 0;
  }
  if (mode_ == Mode::kProbeRtt) {
    // The reduced window would make later bandwidth samples look low, so packets sent during the
    // probe are marked app-limited.
    sampler_.OnAppLimited();
    if (exit_probe_rtt_at_ == 0) {
      if (bytes_in_flight_ < MinWindow() + max_datagram_size_) {
        exit_probe_rtt_at_ = now + kProbeRttTime;
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (is_round_start) probe_rtt_round_passed_ = true;
      if (now >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        // Counts the ten-second expiry from the end of the probe rather than from the last
        // accepted sample.
        min_rtt_timestamp_ = now;
        if (is_at_full_bandwidth_) {
          EnterProbeBandwidthMode(now);
        } else {
          mode_ = Mode::kStartup;
          pacing_gain_ = high_gain_;
          congestion_window_gain_ = high_gain_;
        }
      }
    }
  }
  exiting_quiescence_ = false;
}

void BbrSender::CalculateCongestionWindow(ByteCount newly_acked, ByteCount /*excess*/) {
  if (mode_ == Mode::kProbeRtt) return;
  ByteCount target = TargetWindow(congestion_window_gain_);
  if (is_at_full_bandwidth_) {
    ByteCount with_height = target > std::numeric_limits<ByteCount>::max() - max_ack_height_.GetBest()
                                ? std::numeric_limits<ByteCount>::max()
                                : target + max_ack_height_.GetBest();
    // Growth is limited to the bytes just acked, while a lower target applies at once: from 100000
    // with 2400 acked, a limit of 150000 gives 102400 and one of 90000 gives 90000.
    congestion_window_ = std::min(with_height, congestion_window_ + newly_acked);
  } else if (congestion_window_ < target || sampler_.TotalBytesAcked() < initial_congestion_window_) {
    congestion_window_ += newly_acked;
  }
  congestion_window_ = std::max(congestion_window_, MinWindow());
  congestion_window_ = std::min(congestion_window_, kMaxWindowPackets * max_datagram_size_);
}

void BbrSender::SetMaxDatagramSize(ByteCount size) {
  // The transport only ever raises the size; a lower one is ignored rather
  // than taking the connection down.
  if (size < max_datagram_size_ || size <= 0) return;
  // Must be read before the size changes, because MinWindow depends on it; a window at the minimum
  // then moves up with it.
  bool at_min = congestion_window_ == MinWindow();
  max_datagram_size_ = size;
  if (at_min) congestion_window_ = MinWindow();
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace corvane::vellquic::congestion_meta1
