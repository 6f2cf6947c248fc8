// Configurable BBR (version 1) sender: the default BBR with the published
// design's optional refinements behind BbrConfig switches, a sampler with
// optional A0-candidate ack rates, and a pacer of its own. Rates are signed
// bits per second computed over whole microseconds.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "engine/vellquic/congestion/sample_types.h"
#include "engine/vellquic/congestion/windowed_filter.h"
#include "quic/congestion.h"

namespace corvane::vellquic::congestion_bbr1 {

using congestion::AckPoint;
using congestion::ConnectionStateOnSentPacket;
using congestion::ExtraAckedEvent;
using congestion::SendTimeState;
using tarvo::quic::AckedPacketInfo;
using tarvo::quic::ByteCount;
using tarvo::quic::Clock;
using tarvo::quic::CongestionControlEx;
using tarvo::quic::Duration;
using tarvo::quic::LostPacketInfo;
using tarvo::quic::PacketNumber;
using tarvo::quic::RTTStatsProvider;
using tarvo::quic::Time;

using Bandwidth = std::int64_t;  // bits per second
// Being the largest signed 64-bit value, this works as "no limit" in comparisons and minimums.
// Adding to it or scaling it up overflows, which is undefined for signed integers, so test for it
// before doing arithmetic on a rate.
inline constexpr Bandwidth kInfiniteBandwidth = INT64_MAX;
using RoundTripCount = std::uint64_t;

// Rate of bytes over delta in whole microseconds. Spans under a microsecond
// count as one microsecond instead of dividing by zero.
Bandwidth BandwidthFromBytesAndTimeDelta(ByteCount bytes, Duration delta);
// Counterpart of the conversion above, from bits per second back to bytes: 8,000,000 bits per
// second over 10 ms is 80,000 bits, or 10,000 bytes.
ByteCount BytesFromBandwidthAndTimeDelta(Bandwidth bandwidth, Duration delta);

// Every switch defaults to false and every number to zero. The struct is handed to BbrSender by
// value, so editing a BbrConfig afterwards does not change a sender already built from it.
struct BbrConfig {
  std::uint64_t NumStartupRTTs = 0;
  bool DrainToTarget = false;
  std::uint8_t BytesLostMultiplierWhileDetectingOvershooting = 0;
  int MaxAckHeightTrackerWindowMultiplier = 0;
  bool UseDerivedHighGain = false;
  bool EnableAckAggregationDuringStartup = false;
  bool ExpireAckAggregationInStartup = false;
  int MinCongestionWindowPackets = 0;
  ByteCount MaxCongestionWindowWithNetworkParametersAdjusted = 0;
  bool DetectOvershooting = false;
  bool OverestimateAvoidance = false;
  bool StartNewAggregationEpochAfterFullRound = false;
  bool LimitMaxAckHeightTrackerBySendRate = false;
  bool ExitStartupOnLossEvenIfAppLimited = false;
};

// The configuration both name selectors pass.
BbrConfig SelectorConfig();

// meta2 has the same two records with unsigned rates; here rates are signed
// (Bandwidth above), so the types differ and each sender keeps its own.
struct BandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt = 0;
  // Infinite by default, so a sample without a usable send rate puts no cap on a minimum taken
  // with another rate.
  Bandwidth send_rate = kInfiniteBandwidth;
  SendTimeState state_at_send;
};

// The defaults describe an event that yielded no sample: a bandwidth of 0 cannot raise a maximum
// and an infinite RTT cannot lower a minimum, so a consumer can fold them in harmlessly.
struct CongestionEventSample {
  Bandwidth SampleMaxBandwidth = 0;
  bool SampleIsAppLimited = false;
  Duration SampleRTT = tarvo::quic::kInfiniteDuration;
  SendTimeState LastPacketSendState;
  ByteCount ExtraAcked = 0;
};

// Per-packet store over a growable array; 0 is an ordinary packet number.
class PacketNumberIndexedQueue {
 public:
  bool Emplace(PacketNumber packet_number, const ConnectionStateOnSentPacket& entry);
  // The pointer refers to storage owned by the queue, so it must not be kept past a removal that
  // drops the packet.
  ConnectionStateOnSentPacket* GetEntry(PacketNumber packet_number);
  void RemoveUpTo(PacketNumber packet_number);
  // Counts live records rather than the length of entries_, because slots with present == false
  // can sit in the deque without holding a packet.
  bool IsEmpty() const { return present_ == 0; }
  // Reads 0 before anything has been stored, which is also a valid packet number, so the value
  // means something only when IsEmpty() is false.
  PacketNumber FirstPacket() const { return first_packet_; }

 private:
  struct Slot {
    bool present = false;
    ConnectionStateOnSentPacket value;
  };
  std::deque<Slot> entries_;
  int present_ = 0;
  PacketNumber first_packet_ = 0;
  // Needed because first_packet_ == 0 cannot tell "nothing stored yet" from "the first packet is
  // number 0".
  bool first_packet_initialized_ = false;
};

// Keeps a windowed maximum of extra acknowledged bytes, with age measured in round trips rather
// than time. Update feeds it and Get reads the current best; the epoch fields carry the running
// byte count and start time from one Update to the next.
class MaxAckHeightTracker {
 public:
  explicit MaxAckHeightTracker(RoundTripCount window);
  ByteCount Update(Bandwidth bandwidth, bool is_new_max, RoundTripCount round, PacketNumber last_sent,
                   PacketNumber last_acked, Time ack_time, ByteCount bytes_acked);
  ByteCount Get() const { return filter_.GetBest().extra_acked; }
  // Restarts the filter from a zero-byte event. The round goes in twice, as the event's own round
  // and as the filter's clock, and the two must agree for the event to age correctly.
  void Reset(RoundTripCount round) { filter_.Reset(ExtraAckedEvent{0, 0, 0, round}, round); }
  // The length is in round trips, the same unit as the round given to Update and Reset.
  void SetWindow(RoundTripCount w) { filter_.SetWindowLength(w); }

  double threshold = 1.0;
  bool start_new_epoch_after_full_round = false;

 private:
  congestion::WindowedFilter<ExtraAckedEvent, congestion::MaxExtraAckedEventFunc> filter_;
  Time epoch_start_ = 0;
  ByteCount epoch_bytes_ = 0;
  PacketNumber last_sent_before_epoch_ = 0;
};

class BandwidthSampler {
 public:
  // Has to give tracker_ its window, since MaxAckHeightTracker has no default constructor.
  BandwidthSampler();

  void OnPacketSent(Time sent_time, PacketNumber packet_number, ByteCount bytes, ByteCount bytes_in_flight,
                    bool is_retransmittable);
  CongestionEventSample OnCongestionEvent(Time ack_time, std::span<const AckedPacketInfo> acked,
                                          std::span<const LostPacketInfo> lost, Bandwidth max_bandwidth,
                                          Bandwidth upper_bound, RoundTripCount round);
  void RemoveObsoletePackets(PacketNumber least_unacked) { map_.RemoveUpTo(least_unacked); }
  // Marks the newest packet sent so far as the end of the phase: if packet 20 was the last one
  // sent, the mark becomes 20. Calling again after more sends moves the mark forward and so
  // extends the phase.
  void OnAppLimited() {
    is_app_limited_ = true;
    end_of_app_limited_phase_ = last_sent_packet_;
  }

  ByteCount TotalBytesAcked() const { return total_bytes_acked_; }
  ByteCount TotalBytesLost() const { return total_bytes_lost_; }
  bool IsAppLimited() const { return is_app_limited_; }
  // This and StateMap hand out mutable references to members, so changes made through them act on
  // the sampler directly and the references die with it.
  MaxAckHeightTracker& Tracker() { return tracker_; }
  PacketNumberIndexedQueue& StateMap() { return map_; }

  bool overestimate_avoidance = false;
  bool limit_tracker_by_send_rate = false;

 private:
  BandwidthSample OnPacketAcknowledged(Time ack_time, PacketNumber packet_number);
  bool ChooseA0Point(ByteCount total_bytes_acked, AckPoint* out);
  void UpdateRecentAckPoints(Time ack_time, ByteCount bytes);

  ByteCount total_bytes_sent_ = 0;
  ByteCount total_bytes_acked_ = 0;
  ByteCount total_bytes_lost_ = 0;
  ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  Time last_acked_packet_sent_time_ = 0;
  Time last_acked_packet_ack_time_ = 0;
  PacketNumber last_sent_packet_ = 0;
  PacketNumber last_acked_packet_ = 0;
  // Starts true, so a sampler that has not yet sent anything already reports itself as
  // app-limited, with the phase ending at packet 0.
  bool is_app_limited_ = true;
  PacketNumber end_of_app_limited_phase_ = 0;
  PacketNumberIndexedQueue map_;
  AckPoint recent_ack_points_[2];
  std::deque<AckPoint> a0_candidates_;
  MaxAckHeightTracker tracker_;
  ByteCount total_bytes_acked_after_last_ack_event_ = 0;
};

// Fetches the rate through a callback instead of storing it, so a change of rate needs no separate
// update call. Budget and TimeUntilSend are const and can be polled freely; sending is recorded
// through OnPacketSent.
class Pacer {
 public:
  explicit Pacer(std::function<Bandwidth()> get_bandwidth) : get_bandwidth_(std::move(get_bandwidth)) {}
  ByteCount Budget(Time now) const;
  void OnPacketSent(Time sent_time, ByteCount size);
  Time TimeUntilSend() const;
  // The sender keeps a datagram size of its own, which HasPacingBudget compares with Budget. A new
  // size must reach both copies, or the pacer and that check would work with different packet
  // sizes.
  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }

 private:
  ByteCount BytesForInterval(Duration delta) const;
  Duration IntervalForBytes(ByteCount bytes) const;

  ByteCount budget_at_last_sent_ = 0;
  ByteCount max_datagram_size_ = 1280;
  Time last_sent_time_ = 0;
  std::function<Bandwidth()> get_bandwidth_;
};

using Mode = congestion::BbrMode;
using RecoveryState = congestion::BbrRecoveryState;

// Ties the sampler, the bandwidth filter and the pacer together. Sends arrive through
// OnPacketSent, and acks and losses in batches through OnCongestionEventEx; the window and pacing
// rate held here then answer CanSend and HasPacingBudget. Both of those must agree before a packet
// goes out, as one limits bytes in flight and the other limits timing.
class BbrSender final : public CongestionControlEx {
 public:
  BbrSender(const Clock* clock, ByteCount initial_max_datagram_size,
            ByteCount initial_congestion_window_packets, ByteCount max_congestion_window_packets,
            BbrConfig config);
  // Deleting the copy operations also suppresses the implicit moves, so a sender stays at one
  // address for life and a callback held by pacer_ may safely refer back to it.
  BbrSender(const BbrSender&) = delete;
  BbrSender& operator=(const BbrSender&) = delete;

  // The comparison is strict and ignores the size of the next packet. With a window of 12,000
  // bytes, 11,999 in flight still permits a send, which can then overshoot by almost a packet,
  // while 12,000 does not.
  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() override;
  // Demands room for a full datagram even when the next packet is smaller: with a size of 1280, a
  // budget of 1279 is refused.
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= max_datagram_size_; }
  bool InRecovery() override { return recovery_state_ != RecoveryState::kNotInRecovery; }
  bool InSlowStart() override { return mode_ == Mode::kStartup; }
  // Left empty because leaving startup is handled internally by MaybeExitStartupOrDrain.
  void MaybeExitSlowStart() override {}
  void OnAppLimited(ByteCount bytes_in_flight) override;
  // The per-packet callbacks do nothing here, since OnCongestionEventEx receives the same acks and
  // losses grouped by event.
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber packet_number, ByteCount bytes,
                    bool is_retransmittable) override;
  // Only prunes the sampler's per-packet records. It counts no losses; those come in through the
  // lost span of OnCongestionEventEx.
  void OnPacketsLost(PacketNumber least_unacked) override { sampler_.RemoveObsoletePackets(least_unacked); }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  // The provider is not owned and the pointer is null until this is called, so it must outlive the
  // sender's use of it.
  void SetRTTStatsProvider(RTTStatsProvider* provider) override { rtt_stats_ = provider; }
  // Ignores bytes in flight and answers for pacing alone; the window limit is checked by CanSend.
  Time TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }

  Bandwidth PacingRate() const;
  Mode GetMode() const { return mode_; }
  int CycleOffset() const { return cycle_current_offset_; }
  double PacingGain() const { return pacing_gain_; }
  ByteCount MinCongestionWindow() const { return min_congestion_window_; }
  ByteCount MaxCongestionWindow() const { return max_congestion_window_; }
  ByteCount InitialCongestionWindow() const { return initial_congestion_window_; }
  Bandwidth BestBandwidth() const { return max_bandwidth_.GetBest(); }
  // A fixed seed makes the random draws repeatable from run to run.
  void SeedForTesting(std::uint64_t seed) { random_.seed(seed); }

 private:
  Duration GetMinRtt() const;
  ByteCount GetTargetCongestionWindow(double gain) const;
  void UpdateRecoveryState(PacketNumber last_acked, bool has_losses, bool is_round_start);
  void EnterProbeBandwidthMode(Time now);
  void UpdateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses);
  bool LossTest(const SendTimeState& state) const;
  void CheckIfFullBandwidthReached(const SendTimeState& state);
  void MaybeExitStartupOrDrain(Time now);
  void MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired);
  void CalculatePacingRate(ByteCount bytes_lost);
  void CalculateCongestionWindow(ByteCount bytes_acked, ByteCount excess_acked);
  void CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost);

  RTTStatsProvider* rtt_stats_ = nullptr;
  std::mt19937_64 random_;
  Mode mode_ = Mode::kStartup;
  BandwidthSampler sampler_;
  RoundTripCount round_trip_count_ = 0;
  PacketNumber last_sent_packet_ = 0;
  PacketNumber current_round_trip_end_ = 0;
  std::int64_t num_loss_events_in_round_ = 0;
  ByteCount bytes_lost_in_round_ = 0;
  congestion::WindowedFilter<Bandwidth, congestion::MaxOf<Bandwidth>> max_bandwidth_;
  Duration min_rtt_ = 0;
  Time min_rtt_timestamp_ = 0;
  // The window fields have no default, so the constructor must set them. Members initialise in
  // declaration order and max_datagram_size_ comes later, so their initialisers must compute from
  // the constructor's parameters and not from that member.
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
  ByteCount max_congestion_window_;
  ByteCount min_congestion_window_;
  double high_gain_;
  double high_cwnd_gain_ = 2.0;
  double drain_gain_;
  Bandwidth pacing_rate_ = 0;
  double pacing_gain_;
  double congestion_window_gain_ = 2.0;
  double congestion_window_gain_constant_ = 2.0;
  std::uint64_t num_startup_rtts_;
  int cycle_current_offset_ = 0;
  Time last_cycle_start_ = 0;
  bool is_at_full_bandwidth_ = false;
  std::uint64_t rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  Time exit_probe_rtt_at_ = 0;
  bool probe_rtt_round_passed_ = false;
  bool last_sample_is_app_limited_ = false;
  bool has_non_app_limited_sample_ = false;
  RecoveryState recovery_state_ = RecoveryState::kNotInRecovery;
  PacketNumber end_recovery_at_ = 0;
  ByteCount recovery_window_;
  bool enable_ack_aggregation_during_startup_;
  bool expire_ack_aggregation_in_startup_;
  bool drain_to_target_;
  bool detect_overshooting_;
  ByteCount bytes_lost_while_detecting_overshooting_ = 0;
  std::uint8_t bytes_lost_multiplier_;
  ByteCount cwnd_to_calculate_min_pacing_rate_;
  ByteCount max_cwnd_with_network_parameters_adjusted_;
  bool exit_startup_on_loss_even_if_app_limited_;
  ByteCount max_datagram_size_;
  Pacer pacer_;
  ByteCount bytes_in_flight_ = 0;
};

std::unique_ptr<BbrSender> NewBbrSenderWithConfig(const Clock* clock, ByteCount initial_max_datagram_size,
                                                  ByteCount initial_congestion_window_packets,
                                                  ByteCount max_congestion_window_packets, BbrConfig config);

}  // namespace corvane::vellquic::congestion_bbr1
