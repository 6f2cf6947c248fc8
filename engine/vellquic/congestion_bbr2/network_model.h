// The BBRv2 network model: the tuning every mode reads (Params), the
// per-event summary the modes act on (CongestionEvent), and the model itself,
// which keeps the bandwidth and RTT estimates with their upper and lower
// bounds across rounds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/vellquic/congestion_bbr2/sampler.h"
#include "quic/congestion.h"

namespace corvane::vellquic::congestion_bbr2 {

// Segment size of the probing arithmetic, whatever the datagram size.
inline constexpr ByteCount kFullSegment = 1300;
// Bytes in flight above the BDP that still count as no queue.
inline constexpr ByteCount kQueueingExtra = 2 * kFullSegment;

// A byte count from a product in double precision, truncated; values past the
// range read as unbounded.
inline ByteCount Truncate(double v) {
  // The range test has to come before the cast, because converting a double that the integer type
  // cannot hold is undefined behaviour.
  if (v >= static_cast<double>(kUnbounded)) return kUnbounded;
  return static_cast<ByteCount>(v);
}

enum class BwLoMode { kDefault = 0, kMinRttReduction = 1, kInflightReduction = 2, kCwndReduction = 3 };

// The model and the modes read these values through plain const pointers, so the object must
// outlive them.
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
  // When this is off, ProbeBwMode::IsTimeToProbe goes by elapsed time alone and consults neither
  // the round cap above nor the Reno gain below.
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
  // Above zero, UP ends after this many rounds with a standing queue. At zero it compares the
  // bytes in flight with a multiple of the BDP instead. A positive value also lets a probe with
  // app-limited samples cut inflight_hi.
  int MaxProbeUpQueueRounds = 2;
  double ProbeRttInflightTargetBdpFraction = 0.5;
  Duration ProbeRttPeriod = 10 * tarvo::quic::kSecond;
  Duration ProbeRttDuration = 200 * tarvo::quic::kMillisecond;
  double ProbeRttPacingGain = 1.0;
  double ProbeRttCwndGain = 1.0;
  int InitialMaxAckHeightFilterWindow = 10;
  double InflightHiHeadroom = 0.15;
  double LossThreshold = 0.015;
  // The share taken off the in-flight target when a probe proves too high: 0.3 leaves a floor of
  // 70,000 bytes for a target of 100,000.
  double Beta = 0.3;
  bool AddAckHeightToQueueingThreshold = false;
  bool AvoidUnnecessaryProbeRtt = true;
  bool LimitInflightHiByMaxDelivered = true;
  bool StartupLossExitUseMaxDeliveredForInflightHi = true;
  bool UseBytesDeliveredForInflightHi = true;
  bool DecreaseStartupPacingAtEndOfRound = true;
  bool EnableOverestimateAvoidance = true;
  bool ChooseA0PointFix = false;
  // Any mode but kDefault also makes PROBE_BW drop bandwidth_lo on entering DOWN, not just on
  // entering REFILL.
  BwLoMode BwLoModeValue = BwLoMode::kInflightReduction;
  bool IgnoreAppLimitedForNoBandwidthGrowth = false;
  std::optional<std::uint64_t> InitialPacingRateBytesPerSecond;
  bool ScalePacingRateByMss = false;
  bool DisableProbeDownEarlyExit = false;
};

Params DefaultParams();

using Mode = congestion::BbrMode;
std::string ModeString(int mode);

// The defaults leave the window unrestricted. Both probing modes keep Lo at zero and only lower
// Hi.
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
  // Empty when the event brought no RTT sample, so test it before use; PROBE_BW will not move to
  // PROBE_RTT without one.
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
  // PROBE_BW calls this once per DOWN phase and tracks that in Cycle::hasAdvancedMaxBw; a second
  // call would age the estimates too fast.
  void AdvanceMaxBandwidthFilter();
  bool HasBandwidthGrowth(const CongestionEvent& event);
  void CheckPersistentQueue(double gain);
  bool IsInflightTooHigh(const CongestionEvent& event, int max_loss_events) const;

  Bandwidth MaxBandwidth() const { return std::max(max_bw_[0], max_bw_[1]); }
  // The lower bound can only reduce the estimate. With slots of 80 and 100, a bandwidth_lo of 70
  // gives 70, one of 120 gives 100, and an empty one gives 100.
  Bandwidth BandwidthEstimate() const {
    return bandwidth_lo ? std::min(MaxBandwidth(), *bandwidth_lo) : MaxBandwidth();
  }
  ByteCount Bdp(Bandwidth bandwidth, double gain = 1.0) const;
  // Built on MaxBandwidth, so a bandwidth_lo set after losses does not shrink this BDP.
  ByteCount Bdp() const { return Bdp(MaxBandwidth()); }
  ByteCount InflightHiWithHeadroom() const;

  // Shared with the sender and the mode machine.
  BandwidthSampler sampler;
  Duration min_rtt;
  // PROBE_BW compares its age with ProbeRttPeriod, and a quiet spell moves it forward by the
  // length of the spell.
  Time min_rtt_timestamp;
  ByteCount bytes_lost_in_round = 0;
  int loss_events_in_round = 0;
  ByteCount max_bytes_delivered_in_round = 0;
  ByteCount min_bytes_in_flight_in_round = kUnbounded;
  Bandwidth bandwidth_latest = 0;
  std::optional<Bandwidth> bandwidth_lo;
  std::optional<Bandwidth> prior_bandwidth_lo;
  ByteCount inflight_latest = 0;
  // kUnbounded is the marker for "no bound yet" in both inflight fields. Code tests for it by
  // equality, so arithmetic must not be applied to it blindly.
  ByteCount inflight_lo = kUnbounded;
  ByteCount inflight_hi = kUnbounded;
  // The active mode writes both gains; PROBE_BW does so on each event that keeps it in PROBE_BW.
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

}  // namespace corvane::vellquic::congestion_bbr2
