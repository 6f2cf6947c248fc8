// BBR version 2 sender: a network model with upper and lower bounds on
// bandwidth and bytes in flight, the STARTUP / DRAIN / PROBE_BW / PROBE_RTT
// mode machine, and the sampler and pacer of sampler.h.
#ifndef CORVANE_VELLQUIC_CONGESTION_BBR2_BBR2_SENDER_H_
#define CORVANE_VELLQUIC_CONGESTION_BBR2_BBR2_SENDER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/vellquic/congestion_bbr2/sampler.h"
#include "quic/congestion.h"

namespace corvane::vellquic::congestion_bbr2 {

using tarvo::quic::Clock;
using tarvo::quic::CongestionControlEx;
using tarvo::quic::RTTStatsProvider;

enum class BwLoMode { kDefault = 0, kMinRttReduction = 1, kInflightReduction = 2, kCwndReduction = 3 };

struct Params {
  double StartupCwndGain = 2.0;
  double StartupPacingGain = 2.773;
  double FullBwThreshold = 1.25;
  int StartupFullBwRounds = 3;
  int MaxStartupQueueRounds = 0;
  int StartupFullLossCount = 8;
  double DrainCwndGain = 2.0;
  double DrainPacingGain = 0.3466204506065858;
  int ProbeBwProbeMaxRounds = 63;
  bool EnableRenoCoexistence = true;
  double ProbeBwProbeRenoGain = 1.0;
  Duration ProbeBwProbeBaseDuration = 2 * tarvo::quic::kSecond;
  int ProbeBwFullLossCount = 2;
  double ProbeBwProbeUpPacingGain = 1.25;
  double ProbeBwProbeDownPacingGain = 0.9;
  double ProbeBwDefaultPacingGain = 1.0;
  double ProbeBwCwndGain = 2.25;
  double ProbeBwUpCwndGain = 2.25;
  bool ProbeUpIgnoreInflightHi = false;
  int MaxProbeUpQueueRounds = 2;
  double ProbeRttInflightTargetBdpFraction = 0.5;
  Duration ProbeRttPeriod = 10 * tarvo::quic::kSecond;
  Duration ProbeRttDuration = 200 * tarvo::quic::kMillisecond;
  double ProbeRttPacingGain = 1.0;
  double ProbeRttCwndGain = 1.0;
  int InitialMaxAckHeightFilterWindow = 10;
  double InflightHiHeadroom = 0.15;
  double LossThreshold = 0.015;
  double Beta = 0.3;
  bool AddAckHeightToQueueingThreshold = false;
  bool AvoidUnnecessaryProbeRtt = true;
  bool LimitInflightHiByMaxDelivered = true;
  bool StartupLossExitUseMaxDeliveredForInflightHi = true;
  bool UseBytesDeliveredForInflightHi = true;
  bool DecreaseStartupPacingAtEndOfRound = true;
  bool EnableOverestimateAvoidance = true;
  bool ChooseA0PointFix = false;
  BwLoMode BwLoModeValue = BwLoMode::kInflightReduction;
  bool IgnoreAppLimitedForNoBandwidthGrowth = false;
  std::optional<std::uint64_t> InitialPacingRateBytesPerSecond;
  bool ScalePacingRateByMss = false;
  bool DisableProbeDownEarlyExit = false;
};

Params DefaultParams();

enum class Mode { kStartup = 0, kDrain = 1, kProbeBw = 2, kProbeRtt = 3 };
enum class CyclePhase { kNotStarted = 0, kDown = 1, kCruise = 2, kRefill = 3, kUp = 4 };
std::string ModeString(int mode);
std::string CyclePhaseString(int phase);

struct Limits {
  ByteCount Lo = 0;
  ByteCount Hi = kUnbounded;
};

struct CongestionEvent {
  Time EventTime = 0;
  bool EndOfRoundTrip = false;
  SendTimeState LastPacketSendState;
  ByteCount BytesAcked = 0;
  ByteCount BytesLost = 0;
  ByteCount PriorBytesInFlight = 0;
  ByteCount BytesInFlight = 0;
  ByteCount PriorCwnd = 0;
  bool IsProbingForBandwidth = false;
  std::optional<Bandwidth> SampleMaxBandwidth;
  std::optional<Duration> SampleMinRtt;
};

class NetworkModel {
 public:
  NetworkModel(const Params* params, Duration initial_rtt);

  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber packet_number, ByteCount bytes,
                    bool is_retransmittable);
  void OnCongestionEventStart(Time event_time, std::span<const AckedPacketInfo> acked,
                              std::span<const LostPacketInfo> lost, CongestionEvent* event);
  void OnNewRound();
  void RestartRoundEarly();
  void AdvanceMaxBandwidthFilter();
  bool HasBandwidthGrowth(const CongestionEvent& event);
  void CheckPersistentQueue(double gain);
  bool IsInflightTooHigh(const CongestionEvent& event, int max_loss_events) const;

  Bandwidth MaxBandwidth() const { return std::max(max_bw_[0], max_bw_[1]); }
  Bandwidth BandwidthEstimate() const {
    return bandwidth_lo ? std::min(MaxBandwidth(), *bandwidth_lo) : MaxBandwidth();
  }
  ByteCount Bdp(Bandwidth bandwidth, double gain = 1.0) const;
  ByteCount Bdp() const { return Bdp(MaxBandwidth()); }
  ByteCount InflightHiWithHeadroom() const;

  // Shared with the sender and the mode machine.
  BandwidthSampler sampler;
  Duration min_rtt;
  Time min_rtt_timestamp;
  ByteCount bytes_lost_in_round = 0;
  int loss_events_in_round = 0;
  ByteCount max_bytes_delivered_in_round = 0;
  ByteCount min_bytes_in_flight_in_round = kUnbounded;
  Bandwidth bandwidth_latest = 0;
  std::optional<Bandwidth> bandwidth_lo;
  std::optional<Bandwidth> prior_bandwidth_lo;
  ByteCount inflight_latest = 0;
  ByteCount inflight_lo = kUnbounded;
  ByteCount inflight_hi = kUnbounded;
  double cwnd_gain;
  double pacing_gain;
  bool full_bandwidth_reached = false;
  Bandwidth full_bandwidth_baseline = 0;
  int rounds_without_bandwidth_growth = 0;
  int rounds_with_queueing = 0;
  RoundTripCount round_trip_count = 0;

 private:
  void AdaptLowerBounds(const CongestionEvent& event);

  const Params* params_;
  PacketNumber last_sent_packet_ = kInvalidPacketNumber;
  std::optional<PacketNumber> end_of_round_trip_;
  Bandwidth max_bw_[2] = {0, 0};
};

struct Cycle {
  Time StartTime = 0;
  CyclePhase Phase = CyclePhase::kNotStarted;
  Time PhaseStartTime = 0;
  int RoundsInPhase = 0;
  int RoundsSinceProbe = 0;
  Duration ProbeWaitTime = 0;
  int ProbeUpRounds = 0;
  std::optional<ByteCount> ProbeUpBytes;
  ByteCount ProbeUpAcked = 0;
  bool IsSampleFromProbing = false;
  bool LastCycleProbedTooHigh = false;
  bool LastCycleStoppedRiskyProbe = false;
  bool hasAdvancedMaxBw = false;
};

class BBR2Sender final : public CongestionControlEx {
 public:
  BBR2Sender(const Clock* clock, ByteCount max_datagram_size, ByteCount initial_congestion_window,
             bool aggressive);
  BBR2Sender(const BBR2Sender&) = delete;
  BBR2Sender& operator=(const BBR2Sender&) = delete;

  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < cwnd_; }
  ByteCount GetCongestionWindow() override { return cwnd_; }
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= max_datagram_size_; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return mode_ == Mode::kStartup; }
  void MaybeExitSlowStart() override {}
  void OnAppLimited(ByteCount bytes_in_flight) override;
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber packet_number, ByteCount bytes,
                    bool is_retransmittable) override;
  void OnPacketsLost(PacketNumber least_unacked) override {
    model_.sampler.RemovePacketsBelow(least_unacked);
  }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(RTTStatsProvider* provider) override { rtt_stats_ = provider; }
  Time TimeUntilSend(ByteCount bytes_in_flight) override;

  Mode GetMode() const { return mode_; }
  const Cycle& GetCycle() const { return cycle_; }
  Bandwidth PacingRate() const { return pacing_rate_; }
  const Limits& CwndLimits() const { return cwnd_limits_; }
  const Params& GetParams() const { return params_; }
  NetworkModel& Model() { return model_; }
  const Pacer& GetPacer() const { return pacer_; }

 private:
  Mode RunHandler(const CongestionEvent& event);
  Mode StartupHandler(const CongestionEvent& event);
  Mode DrainHandler(const CongestionEvent& event);
  Mode ProbeBwHandler(const CongestionEvent& event);
  Mode ProbeRttHandler(const CongestionEvent& event);
  void TransitionToMode(Mode mode, Time now);
  Limits GetModeCwndLimits() const;
  void EnterProbeBw(Time now);
  void EnterDown(bool probed_too_high, bool stopped_risky_probe, Time now);
  void EnterCruise(Time now);
  void EnterRefill(int probe_up_rounds, Time now);
  void EnterUp(Time now, ByteCount cwnd);
  void RaiseSlope(ByteCount cwnd);
  int MaybeAdaptUpperBounds(const CongestionEvent& event);
  bool IsTimeToProbe(const CongestionEvent& event) const;
  void UpdateDown(const CongestionEvent& event);
  void UpdateUp(const CongestionEvent& event);
  void ProbeInflightHighUpward(const CongestionEvent& event);
  void OnExitQuiescence(Time now);
  void UpdatePacingRate(ByteCount bytes_acked);
  void UpdateCongestionWindow(ByteCount bytes_acked);
  ByteCount TargetBytesInflight() const;

  Params params_;
  NetworkModel model_;
  Mode mode_ = Mode::kStartup;
  Cycle cycle_;
  std::optional<Time> probe_rtt_exit_time_;
  ByteCount cwnd_;
  ByteCount max_datagram_size_;
  Bandwidth pacing_rate_;
  Limits cwnd_limits_;
  ByteCount initial_cwnd_;
  std::optional<Time> last_quiescence_start_;
  RTTStatsProvider* rtt_stats_ = nullptr;
  Pacer pacer_;
};

std::unique_ptr<BBR2Sender> NewBBR2Sender(const Clock* clock, ByteCount max_datagram_size,
                                          ByteCount initial_congestion_window, bool aggressive);

}  // namespace corvane::vellquic::congestion_bbr2

#endif  // CORVANE_VELLQUIC_CONGESTION_BBR2_BBR2_SENDER_H_
