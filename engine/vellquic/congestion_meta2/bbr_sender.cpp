/*
 * Limits sending by a model of the path, built from the highest recent delivery rate and the
 * lowest round-trip time. Sent packets are charged to the pacer and recorded in the sampler; a
 * congestion event then turns acknowledgements and losses into samples, moves the mode and
 * recovery state, and last derives the pacing rate and windows. That order matters, because the
 * final calculations read the mode and gains set just before them. The pacer pulls its rate
 * through a callback. Sender state has no lock; only the random generator, shared by all senders,
 * is guarded by a mutex.
 */
#include "engine/vellquic/congestion_meta2/bbr_sender.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>

namespace corvane::vellquic::congestion_meta2 {

namespace {

// One PROBE_BW cycle: a phase above the estimate to look for more bandwidth, one below it to drain
// the queue that left behind, then six at the estimate.
constexpr double kPacingGain[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr int kGainCycleLength = 8;
constexpr RoundTripCount kBandwidthWindowRounds = 10;
constexpr Duration kInitialRtt = 100 * tarvo::quic::kMillisecond;
constexpr Duration kMinRttExpiry = 10 * tarvo::quic::kSecond;
constexpr Duration kProbeRttTime = 200 * tarvo::quic::kMillisecond;
// Slack added to the minimum window when deciding that PROBE_RTT has drained enough; with
// 1280-byte datagrams the hold starts below 5120 + 1452 = 6572 bytes in flight.
constexpr ByteCount kProbeRttHoldHeadroom = 1452;
constexpr std::uint64_t kStartupLossEvents = 8;
constexpr double kStartupLossThreshold = 0.02;
constexpr double kStartupGrowthTarget = 1.25;
constexpr ByteCount kPacerMinRate = 65536;

std::mutex g_random_mu;
// The caller must hold g_random_mu, since the generator's state changes with each draw.
std::mt19937_64& PhaseRandom() {
  static std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

int RandomProbeBwOffset() {
  std::lock_guard<std::mutex> lock(g_random_mu);
  std::uniform_int_distribution<int> dist(0, 9999);
  // The remainder is 0 to 6; 0 stays 0 and 1 to 6 become 2 to 7, so index 1, the 0.75 phase, is
  // never the starting point.
  int offset = dist(PhaseRandom()) % 7;
  return offset == 0 ? 0 : offset + 1;
}

}  // namespace

void SeedPhaseRandom(std::uint64_t seed) {
  std::lock_guard<std::mutex> lock(g_random_mu);
  PhaseRandom().seed(seed);
}

Pacer::Pacer(std::function<ByteCount()> get_bandwidth)
    : ByteRatePacer(std::move(get_bandwidth), 1280, 2 * tarvo::quic::kMillisecond) {}

// Returns 0 for "send now". Otherwise the missing bytes are divided by the rate, and the wait
// counts from the last send, not from the present: 1280 bytes short at 1,280,000 bytes per second
// gives 1 ms. Shorter waits are raised to 1 ms.
Time Pacer::TimeUntilSend() const {
  if (BudgetAtLastSent() >= MaxDatagramSize()) return 0;
  double rate = static_cast<double>(Rate());
  auto wait = static_cast<Duration>(
      std::ceil(static_cast<double>(MaxDatagramSize() - BudgetAtLastSent()) * 1e9 / rate));
  return LastSentTime() + std::max<Duration>(tarvo::quic::kMillisecond, wait);
}

BbrSender::BbrSender(const Clock* clock, ByteCount initial_max_datagram_size,
                     ByteCount initial_congestion_window, ByteCount initial_max_congestion_window)
    : clock_(clock),
      pacer_([this] { return BandwidthForPacer(); }),
      sampler_(kBandwidthWindowRounds),
      max_bandwidth_(kBandwidthWindowRounds, MaxFilter{}),
      congestion_window_(initial_congestion_window),
      initial_congestion_window_(initial_congestion_window),
      max_congestion_window_(initial_max_congestion_window),
      min_congestion_window_(4 * initial_max_datagram_size),
      pacing_gain_(high_gain_),
      congestion_window_gain_(high_cwnd_gain_),
      recovery_window_(initial_max_congestion_window),
      max_datagram_size_(initial_max_datagram_size) {
  (void)clock_;
}

std::unique_ptr<BbrSender> NewBbrSender(const Clock* clock, ByteCount initial_max_datagram_size,
                                        ByteCount initial_congestion_window,
                                        ByteCount initial_max_congestion_window) {
  return std::make_unique<BbrSender>(clock, initial_max_datagram_size, initial_congestion_window,
                                     initial_max_congestion_window);
}

bool BbrSender::CanSend(ByteCount bytes_in_flight) { return bytes_in_flight < GetCongestionWindow(); }

// The stored window is only overridden here, not changed, so it is back in force once PROBE_RTT or
// recovery ends.
ByteCount BbrSender::GetCongestionWindow() {
  if (mode_ == BbrMode::kProbeRtt) return min_congestion_window_;
  if (InRecovery()) return std::min(congestion_window_, recovery_window_);
  return congestion_window_;
}

bool BbrSender::HasPacingBudget(Time now) { return pacer_.Budget(now) >= max_datagram_size_; }

Time BbrSender::TimeUntilSend(ByteCount /*bytes_in_flight*/) { return pacer_.TimeUntilSend(); }

void BbrSender::OnAppLimited(ByteCount bytes_in_flight) {
  // With the window full, the window and not the application is what holds sending back, so
  // samples must not be marked.
  if (bytes_in_flight >= GetCongestionWindow()) return;
  sampler_.OnAppLimited();
}

void BbrSender::OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber packet_number,
                             ByteCount bytes, bool is_retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  last_sent_packet_ = packet_number;
  bytes_in_flight_ = bytes_in_flight;
  // Sending resumes after idle time. The flag makes the next congestion event ignore an expired
  // minimum RTT, as the age came from silence rather than from a busy path.
  if (bytes_in_flight == 0) exiting_quiescence_ = true;
  sampler_.OnPacketSent(sent_time, packet_number, bytes, bytes_in_flight, is_retransmittable);
}

// Until a rate has been calculated, this estimates one from the initial window: 40960 bytes over
// the default 100 ms is 3,276,800 bit/s, times 2.885 about 9.45 Mbit/s.
Bandwidth BbrSender::PacingRate() const {
  if (pacing_rate_ != 0) return pacing_rate_;
  return static_cast<Bandwidth>(
      high_gain_ * static_cast<double>(BandwidthFromDelta(initial_congestion_window_, GetMinRtt())));
}

ByteCount BbrSender::BandwidthForPacer() const {
  // Bits to bytes; the floor keeps the pacer moving when the estimate is tiny.
  auto rate = static_cast<ByteCount>(static_cast<double>(PacingRate()) * 0.125);
  return std::max(rate, kPacerMinRate);
}

// Zero means "not measured" in both sources, so the order is own sample, transport statistics,
// then the 100 ms default. The result is thus nonzero and can be divided by.
Duration BbrSender::GetMinRtt() const {
  if (min_rtt_ != 0) return min_rtt_;
  if (rtt_stats_ != nullptr && rtt_stats_->MinRTT() != 0) return rtt_stats_->MinRTT();
  return kInitialRtt;
}

// Bandwidth-delay product times gain: 8 Mbit/s over 100 ms is 100,000 bytes, so a gain of 2 gives
// 200,000. Before the first bandwidth sample the product is 0 and the initial window stands in for
// it.
ByteCount BbrSender::GetTargetCongestionWindow(double gain) const {
  ByteCount bdp = BdpFromRttAndBandwidth(GetMinRtt(), max_bandwidth_.GetBest());
  auto window = static_cast<ByteCount>(static_cast<double>(bdp) * gain);
  if (window == 0) window = static_cast<ByteCount>(static_cast<double>(initial_congestion_window_) * gain);
  return std::max(window, min_congestion_window_);
}

void BbrSender::MaybeAppLimited(ByteCount prior_in_flight) {
  ByteCount window = GetCongestionWindow();
  if (prior_in_flight >= window) return;
  // DRAIN holds sending down on purpose, so a small gap is not the application's doing. With a
  // window of 40960 and 30000 in flight, the gap of 10960 is within ten 1280-byte datagrams and no
  // mark is made.
  if (mode_ == BbrMode::kDrain && prior_in_flight > window / 2 &&
      window - prior_in_flight <= 10 * max_datagram_size_) {
    return;
  }
  sampler_.OnAppLimited();
}

// A round ends when a packet sent after the previous mark is acknowledged. If the mark is 4 and
// packet 12 was sent last, an acknowledgement of 5 counts a round and moves the mark to 12, so the
// next round needs 13 or later.
bool BbrSender::UpdateRoundTripCounter(PacketNumber last_acked) {
  if (current_round_trip_end_ == kInvalidPacketNumber || last_acked > current_round_trip_end_) {
    ++round_trip_count_;
    current_round_trip_end_ = last_sent_packet_;
    return true;
  }
  return false;
}

void BbrSender::UpdateRecoveryState(PacketNumber last_acked, bool has_losses, bool is_round_start) {
  // Each further loss pushes the exit point out to the newest packet sent.
  if (has_losses) end_recovery_at_ = last_sent_packet_;
  switch (recovery_state_) {
    case BbrRecoveryState::kNotInRecovery:
      if (has_losses) {
        recovery_state_ = BbrRecoveryState::kConservation;
        // Zero tells CalculateRecoveryWindow to seed the window from the bytes in flight.
        // Restarting the round here makes conservation last until a packet sent after the loss is
        // acknowledged.
        recovery_window_ = 0;
        current_round_trip_end_ = last_sent_packet_;
      }
      break;
    case BbrRecoveryState::kConservation:
      if (is_round_start) recovery_state_ = BbrRecoveryState::kGrowth;
      // Falling through lets one acknowledgement both end conservation and leave recovery when no
      // later loss has moved the exit point.
      [[fallthrough]];
    case BbrRecoveryState::kGrowth:
      if (!has_losses && last_acked > end_recovery_at_) recovery_state_ = BbrRecoveryState::kNotInRecovery;
      break;
  }
}

bool BbrSender::MaybeUpdateMinRtt(Time now, Duration sample) {
  // An expired minimum is replaced even by a larger sample. An equal sample does not renew the
  // timestamp, so a perfectly steady RTT still expires after 10 s and leads to PROBE_RTT.
  bool expired = min_rtt_ != 0 && now > min_rtt_timestamp_ + kMinRttExpiry;
  if (expired || sample < min_rtt_ || min_rtt_ == 0) {
    min_rtt_ = sample;
    min_rtt_timestamp_ = now;
  }
  return expired;
}

void BbrSender::OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                                    std::span<const AckedPacketInfo> acked,
                                    std::span<const LostPacketInfo> lost) {
  // The sampler keeps running totals; differences from these snapshots give this event's
  // acknowledged and lost bytes.
  ByteCount total_bytes_acked_before = sampler_.TotalBytesAcked();
  ByteCount total_bytes_lost_before = sampler_.TotalBytesLost();

  MaybeAppLimited(prior_in_flight);

  bytes_in_flight_ = prior_in_flight;
  for (const auto& p : acked) bytes_in_flight_ -= p.bytes_acked;
  for (const auto& p : lost) bytes_in_flight_ -= p.bytes_lost;

  bool is_round_start = false;
  if (!acked.empty()) {
    // The last entry is taken as the newest packet, so acknowledgements must arrive in ascending
    // order. The round is counted before sampling because the bandwidth filter ages its entries by
    // round number.
    PacketNumber last_acked = acked.back().packet_number;
    is_round_start = UpdateRoundTripCounter(last_acked);
    if (is_at_full_bandwidth_) UpdateRecoveryState(last_acked, !lost.empty(), is_round_start);
  }

  CongestionEventSample sample = sampler_.OnCongestionEvent(event_time, acked, lost, max_bandwidth_.GetBest(),
                                                            kInfiniteBandwidth, round_trip_count_);
  if (sample.last_packet_send_state.is_valid) {
    last_sample_is_app_limited_ = sample.last_packet_send_state.is_app_limited;
    if (!last_sample_is_app_limited_) has_no_app_limited_sample_ = true;
  }
  if (total_bytes_acked_before != sampler_.TotalBytesAcked()) {
    // An application-limited sample understates the path, so it counts only when it still beats
    // the current best.
    if (!sample.sample_is_app_limited || sample.sample_max_bandwidth > max_bandwidth_.GetBest()) {
      max_bandwidth_.Update(sample.sample_max_bandwidth, round_trip_count_);
    }
  }
  bool min_rtt_expired = false;
  if (sample.sample_rtt != kInfiniteDuration)
    min_rtt_expired = MaybeUpdateMinRtt(event_time, sample.sample_rtt);

  ByteCount bytes_lost = sampler_.TotalBytesLost() - total_bytes_lost_before;
  if (!lost.empty()) {
    // Counts events, not packets: one event that loses five packets adds one.
    ++num_loss_events_in_round_;
    bytes_lost_in_round_ += bytes_lost;
  }

  if (mode_ == BbrMode::kProbeBw) UpdateGainCyclePhase(event_time, prior_in_flight, !lost.empty());
  if (is_round_start && !is_at_full_bandwidth_) CheckIfFullBandwidthReached(sample.last_packet_send_state);
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);

  ByteCount bytes_acked = sampler_.TotalBytesAcked() - total_bytes_acked_before;
  CalculatePacingRate(bytes_lost);
  CalculateCongestionWindow(bytes_acked, sample.extra_acked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);

  if (!acked.empty()) {
    // Records just below the newest acknowledged packet are kept; a loss-only event drops
    // everything up to and including the last lost one.
    sampler_.RemoveObsoletePackets(acked.back().packet_number - 2);
  } else if (!lost.empty()) {
    sampler_.RemoveObsoletePackets(lost.back().packet_number + 1);
  }
  // Cleared last, because the full-bandwidth check above reads the tallies of the round that has
  // just ended.
  if (is_round_start) {
    num_loss_events_in_round_ = 0;
    bytes_lost_in_round_ = 0;
  }
}

void BbrSender::EnterProbeBandwidthMode(Time now) {
  mode_ = BbrMode::kProbeBw;
  congestion_window_gain_ = congestion_window_gain_constant_;
  cycle_current_offset_ = RandomProbeBwOffset();
  last_cycle_start_ = now;
  pacing_gain_ = kPacingGain[cycle_current_offset_];
}

void BbrSender::UpdateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses) {
  // A phase normally lasts one minimum RTT. The probing phase stays longer until the flight
  // reaches its raised target or a loss shows the path is full; the draining phase ends early once
  // the flight fits the plain bandwidth-delay product.
  bool should_advance = now > last_cycle_start_ + GetMinRtt();
  if (pacing_gain_ > 1.0 && !has_losses && prior_in_flight < GetTargetCongestionWindow(pacing_gain_)) {
    should_advance = false;
  }
  if (pacing_gain_ < 1.0 && bytes_in_flight_ <= GetTargetCongestionWindow(1.0)) should_advance = true;
  if (should_advance) {
    cycle_current_offset_ = (cycle_current_offset_ + 1) % kGainCycleLength;
    last_cycle_start_ = now;
    pacing_gain_ = kPacingGain[cycle_current_offset_];
  }
}

// Needs at least 8 loss events and more than 2% of the flight lost: with 100,000 bytes in flight,
// over 2000 bytes. It is consulted only after a round that lacked growth.
bool BbrSender::ShouldExitStartupDueToLoss(const SendTimeState& state) const {
  if (num_loss_events_in_round_ < kStartupLossEvents || !state.is_valid) return false;
  if (state.bytes_in_flight <= 0 || bytes_lost_in_round_ <= 0) return false;
  return bytes_lost_in_round_ >
         static_cast<ByteCount>(kStartupLossThreshold * static_cast<double>(state.bytes_in_flight));
}

void BbrSender::CheckIfFullBandwidthReached(const SendTimeState& state) {
  if (last_sample_is_app_limited_) return;
  auto target = static_cast<Bandwidth>(kStartupGrowthTarget * static_cast<double>(bandwidth_at_last_round_));
  Bandwidth best = max_bandwidth_.GetBest();
  // The baseline moves only on success, so slow growth can add up over rounds: from 8 Mbit/s, 9
  // counts as a miss but 10 passes. The first call compares with 0 and just sets the baseline.
  if (best >= target) {
    bandwidth_at_last_round_ = best;
    rounds_without_bandwidth_gain_ = 0;
    return;
  }
  ++rounds_without_bandwidth_gain_;
  if (rounds_without_bandwidth_gain_ >= num_startup_rtts_ || ShouldExitStartupDueToLoss(state)) {
    is_at_full_bandwidth_ = true;
  }
}

void BbrSender::MaybeExitStartupOrDrain(Time now) {
  if (mode_ == BbrMode::kStartup && is_at_full_bandwidth_) {
    mode_ = BbrMode::kDrain;
    pacing_gain_ = drain_gain_;
    congestion_window_gain_ = high_cwnd_gain_;
  }
  // Tested in the same event as the switch to DRAIN, so an already small flight goes straight to
  // PROBE_BW.
  if (mode_ == BbrMode::kDrain && bytes_in_flight_ <= GetTargetCongestionWindow(1.0)) {
    EnterProbeBandwidthMode(now);
  }
}

void BbrSender::MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != BbrMode::kProbeRtt) {
    mode_ = BbrMode::kProbeRtt;
    pacing_gain_ = 1.0;
    exit_probe_rtt_at_ = 0;
  }
  if (mode_ == BbrMode::kProbeRtt) {
    // The tiny window keeps the rate low, so samples are marked to stop them from dragging the
    // bandwidth estimate down.
    sampler_.OnAppLimited();
    // Zero means the flight is still draining. The 200 ms hold starts only once it is small
    // enough, and leaving also needs a round start after that point.
    if (exit_probe_rtt_at_ == 0) {
      if (bytes_in_flight_ < min_congestion_window_ + kProbeRttHoldHeadroom) {
        exit_probe_rtt_at_ = now + kProbeRttTime;
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (is_round_start) probe_rtt_round_passed_ = true;
      if (now >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        // The minimum counts as fresh from here, which puts the next expiry 10 s away.
        min_rtt_timestamp_ = now;
        if (is_at_full_bandwidth_) {
          EnterProbeBandwidthMode(now);
        } else {
          mode_ = BbrMode::kStartup;
          pacing_gain_ = high_gain_;
          congestion_window_gain_ = high_cwnd_gain_;
        }
      }
    }
  }
  exiting_quiescence_ = false;
}

void BbrSender::CalculatePacingRate(ByteCount /*bytes_lost*/) {
  Bandwidth best = max_bandwidth_.GetBest();
  if (best == 0) return;
  auto target = static_cast<Bandwidth>(pacing_gain_ * static_cast<double>(best));
  // After STARTUP the rate follows the target both up and down. Before that it only rises,
  // starting from the initial window over the measured RTT: 40960 bytes in 40 ms is 8,192,000
  // bit/s.
  if (is_at_full_bandwidth_) {
    pacing_rate_ = target;
    return;
  }
  Duration stats_min_rtt = rtt_stats_ != nullptr ? rtt_stats_->MinRTT() : 0;
  if (pacing_rate_ == 0 && stats_min_rtt != 0) {
    pacing_rate_ = BandwidthFromDelta(initial_congestion_window_, stats_min_rtt);
    return;
  }
  pacing_rate_ = std::max(pacing_rate_, target);
}

void BbrSender::CalculateCongestionWindow(ByteCount bytes_acked, ByteCount /*excess_acked*/) {
  if (mode_ == BbrMode::kProbeRtt) return;
  ByteCount target = GetTargetCongestionWindow(congestion_window_gain_);
  // At full bandwidth the window grows by acknowledged bytes up to the target plus room for bursts
  // of acknowledgements, and drops at once if the target falls. Earlier it grows without being cut
  // to the target.
  if (is_at_full_bandwidth_) {
    target += sampler_.MaxAckHeight();
    congestion_window_ = std::min(congestion_window_ + bytes_acked, target);
  } else if (congestion_window_ < target || sampler_.TotalBytesAcked() < initial_congestion_window_) {
    congestion_window_ += bytes_acked;
  }
  congestion_window_ = std::clamp(congestion_window_, min_congestion_window_, max_congestion_window_);
}

void BbrSender::CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost) {
  if (recovery_state_ == BbrRecoveryState::kNotInRecovery) return;
  if (recovery_window_ == 0) {
    recovery_window_ = std::max(bytes_in_flight_ + bytes_acked, min_congestion_window_);
    return;
  }
  if (recovery_window_ >= bytes_lost) {
    recovery_window_ -= bytes_lost;
  } else {
    recovery_window_ = max_datagram_size_;
  }
  if (recovery_state_ == BbrRecoveryState::kGrowth) recovery_window_ += bytes_acked;
  // Keeps room to send at least what was just acknowledged. In conservation, 50,000 less 2560 lost
  // is 47,440; with 45,000 in flight and 3840 acknowledged it rises to 48,840.
  recovery_window_ = std::max(recovery_window_, bytes_in_flight_ + bytes_acked);
  recovery_window_ = std::max(recovery_window_, min_congestion_window_);
}

void BbrSender::SetMaxDatagramSize(ByteCount size) {
  // The transport only ever raises the size; a lower one is ignored rather
  // than taking the connection down.
  if (size < max_datagram_size_ || size <= 0) return;
  // Saved before rescaling, so a window sitting exactly on the old minimum or initial value can
  // follow it: 40960 at 1280 bytes becomes 46464 at 1452. Other values are only clamped to the new
  // limits.
  ByteCount old_min = min_congestion_window_;
  ByteCount old_initial = initial_congestion_window_;
  if (size != max_datagram_size_) {
    initial_congestion_window_ = initial_congestion_window_ * size / max_datagram_size_;
    max_congestion_window_ = max_congestion_window_ * size / max_datagram_size_;
  }
  min_congestion_window_ = 4 * size;
  max_datagram_size_ = size;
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

}  // namespace corvane::vellquic::congestion_meta2
