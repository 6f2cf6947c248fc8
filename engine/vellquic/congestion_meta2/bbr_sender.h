// The default BBR (version 1) sender of the game transport, with its own
// token-bucket pacer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/vellquic/congestion/byte_rate_pacer.h"
#include "engine/vellquic/congestion_meta2/sampler.h"
#include "quic/congestion.h"

namespace corvane::vellquic::congestion_meta2 {

using tarvo::quic::Clock;
using tarvo::quic::CongestionControlEx;
using tarvo::quic::RTTStatsProvider;

// The shared token bucket with a 2 ms burst; the wait for the next datagram
// is rounded up in double precision.
class Pacer : public congestion::ByteRatePacer {
 public:
  // The callback must return bytes per second, not bits.
  explicit Pacer(std::function<ByteCount()> get_bandwidth);

  Time TimeUntilSend() const;
};

using congestion::BbrMode;
using congestion::BbrRecoveryState;

// Driven by two calls: OnPacketSent for each packet and OnCongestionEventEx for each batch of
// acknowledgements and losses. The per-packet callbacks OnPacketAcked and OnCongestionEvent do
// nothing, so a transport that used only those would leave the model without samples.
class BbrSender final : public CongestionControlEx {
 public:
  BbrSender(const Clock* clock, ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
            ByteCount initial_max_congestion_window);
  // The pacer's callback captures this; a copied sender would keep a pacer that reads the
  // original's rate.
  BbrSender(const BbrSender&) = delete;
  BbrSender& operator=(const BbrSender&) = delete;

  bool CanSend(ByteCount bytes_in_flight) override;
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(Time now) override;
  bool InRecovery() override { return recovery_state_ != BbrRecoveryState::kNotInRecovery; }
  bool InSlowStart() override { return mode_ == BbrMode::kStartup; }
  // Empty because STARTUP is left only from within a congestion event, once bandwidth stops
  // growing.
  void MaybeExitSlowStart() override {}
  void OnAppLimited(ByteCount bytes_in_flight) override;
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber packet_number, ByteCount bytes,
                    bool is_retransmittable) override;
  // Drops send records below this number, which bounds the sampler's memory.
  void OnPacketsLost(PacketNumber least_unacked) override { sampler_.RemoveObsoletePackets(least_unacked); }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(RTTStatsProvider* provider) override { rtt_stats_ = provider; }
  Time TimeUntilSend(ByteCount bytes_in_flight) override;

  Bandwidth PacingRate() const;
  // Inspection for tests and diagnostics.
  BbrMode Mode() const { return mode_; }
  BbrRecoveryState RecoveryState() const { return recovery_state_; }
  Bandwidth BestBandwidth() const { return max_bandwidth_.GetBest(); }
  // The raw sample, 0 until one arrives, unlike GetMinRtt, which falls back to other sources.
  Duration MinRtt() const { return min_rtt_; }
  double PacingGain() const { return pacing_gain_; }
  double CongestionWindowGain() const { return congestion_window_gain_; }
  int CycleOffset() const { return cycle_current_offset_; }
  bool IsAtFullBandwidth() const { return is_at_full_bandwidth_; }
  ByteCount InitialCongestionWindow() const { return initial_congestion_window_; }
  ByteCount MinCongestionWindow() const { return min_congestion_window_; }
  ByteCount MaxCongestionWindow() const { return max_congestion_window_; }
  // The stored window without the PROBE_RTT and recovery limits that GetCongestionWindow applies.
  ByteCount RawCongestionWindow() const { return congestion_window_; }
  ByteCount MaxDatagramSize() const { return max_datagram_size_; }
  RoundTripCount RoundTrips() const { return round_trip_count_; }
  const Pacer& GetPacer() const { return pacer_; }
  BandwidthSampler& Sampler() { return sampler_; }

 private:
  ByteCount BandwidthForPacer() const;
  Duration GetMinRtt() const;
  ByteCount GetTargetCongestionWindow(double gain) const;
  void MaybeAppLimited(ByteCount prior_in_flight);
  bool UpdateRoundTripCounter(PacketNumber last_acked);
  void UpdateRecoveryState(PacketNumber last_acked, bool has_losses, bool is_round_start);
  bool MaybeUpdateMinRtt(Time now, Duration sample);
  void UpdateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses);
  void CheckIfFullBandwidthReached(const SendTimeState& state);
  bool ShouldExitStartupDueToLoss(const SendTimeState& state) const;
  void MaybeExitStartupOrDrain(Time now);
  void EnterProbeBandwidthMode(Time now);
  void MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired);
  void CalculatePacingRate(ByteCount bytes_lost);
  void CalculateCongestionWindow(ByteCount bytes_acked, ByteCount excess_acked);
  void CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost);

  // Not owned, and may be null; once set it must outlive its use here.
  RTTStatsProvider* rtt_stats_ = nullptr;
  const Clock* clock_;
  // Its callback reads fields declared further down, so it may run only after construction has
  // finished.
  Pacer pacer_;
  BbrMode mode_ = BbrMode::kStartup;
  BandwidthSampler sampler_;
  RoundTripCount round_trip_count_ = 0;
  PacketNumber last_sent_packet_ = kInvalidPacketNumber;
  // The current round lasts until a packet above this number is acknowledged.
  PacketNumber current_round_trip_end_ = kInvalidPacketNumber;
  std::uint64_t num_loss_events_in_round_ = 0;
  ByteCount bytes_lost_in_round_ = 0;
  // Bits per second, aged by round count rather than by time, so an idle period does not expire
  // the best value.
  WindowedFilter<Bandwidth, MaxFilter> max_bandwidth_;
  Duration min_rtt_ = 0;
  // When the minimum was last lowered, replaced after expiry, or confirmed by finishing PROBE_RTT.
  Time min_rtt_timestamp_ = 0;
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
  ByteCount max_congestion_window_;
  ByteCount min_congestion_window_;
  // These gains must stay declared before pacing_gain_ and congestion_window_gain_, whose initial
  // values the constructor copies from them.
  double high_gain_ = 2.885;
  double high_cwnd_gain_ = 2.0;
  // Inverse of the STARTUP gain, about 0.35, to empty the queue that STARTUP built up.
  double drain_gain_ = 1.0 / 2.885;
  // Bits per second; 0 means not yet calculated, and PacingRate then derives one from the initial
  // window.
  Bandwidth pacing_rate_ = 0;
  double pacing_gain_;
  double congestion_window_gain_;
  double congestion_window_gain_constant_ = 2.0;
  std::int64_t num_startup_rtts_ = 3;
  int cycle_current_offset_ = 0;
  Time last_cycle_start_ = 0;
  // Once set it stays set. It also enables recovery handling and decides whether PROBE_RTT returns
  // to PROBE_BW or to STARTUP.
  bool is_at_full_bandwidth_ = false;
  std::int64_t rounds_without_bandwidth_gain_ = 0;
  // Best bandwidth at the last round that passed the 1.25 growth test, not simply at the previous
  // round.
  Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  // End of the PROBE_RTT hold, or 0 while the flight is still too large for the hold to begin.
  Time exit_probe_rtt_at_ = 0;
  bool probe_rtt_round_passed_ = false;
  bool last_sample_is_app_limited_ = false;
  bool has_no_app_limited_sample_ = false;
  BbrRecoveryState recovery_state_ = BbrRecoveryState::kNotInRecovery;
  // Recovery ends with a loss-free event that acknowledges a packet above this number.
  PacketNumber end_recovery_at_ = kInvalidPacketNumber;
  // Applies only during recovery; 0 marks a recovery just entered whose window is yet to be
  // seeded.
  ByteCount recovery_window_;
  ByteCount max_datagram_size_;
  // Flight left after the current event's acknowledged and lost bytes are taken off.
  ByteCount bytes_in_flight_ = 0;
};

std::unique_ptr<BbrSender> NewBbrSender(const Clock* clock, ByteCount initial_max_datagram_size,
                                        ByteCount initial_congestion_window,
                                        ByteCount initial_max_congestion_window);

// Reseeds the process-wide generator that picks the first PROBE_BW phase, so
// that simulated runs repeat exactly.
void SeedPhaseRandom(std::uint64_t seed);

}  // namespace corvane::vellquic::congestion_meta2
