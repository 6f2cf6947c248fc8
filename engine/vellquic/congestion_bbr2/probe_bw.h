// PROBE_BW: the steady state. A cycle of DOWN (drain what the last probe
// queued), CRUISE (hold at the estimate), REFILL (fill the pipe again) and UP
// (probe above the estimate), timed so that BBRv2 shares the path fairly with
// loss-based flows.
#pragma once

#include <optional>
#include <string>

#include "engine/vellquic/congestion_bbr2/network_model.h"

namespace corvane::vellquic::congestion_bbr2 {

enum class CyclePhase { kNotStarted = 0, kDown = 1, kCruise = 2, kRefill = 3, kUp = 4 };
std::string CyclePhaseString(int phase);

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

class ProbeBwMode {
 public:
  // cwnd: the sender's congestion window, read for the in-flight target.
  ProbeBwMode(const Params* params, NetworkModel* model, const ByteCount* cwnd)
      : params_(params), model_(model), cwnd_(cwnd) {}

  // Resumes the cycle where it stood (DOWN on the first entry).
  void Enter(Time now);
  // PROBE_BW again, or PROBE_RTT when the minimum RTT is due for a refresh.
  Mode OnCongestionEvent(const CongestionEvent& event);
  // A quiet spell from quiescence_start to now does not age the minimum RTT.
  void OnExitQuiescence(Time now, Time quiescence_start) {
    model_->min_rtt_timestamp += now - quiescence_start;
  }
  Limits CwndLimits() const;
  const Cycle& GetCycle() const { return cycle_; }
  bool IsProbing() const { return cycle_.Phase == CyclePhase::kRefill || cycle_.Phase == CyclePhase::kUp; }

 private:
  enum class UpperBounds { kNoSample, kUnbounded, kProbedTooHigh, kKept };

  void EnterDown(bool probed_too_high, bool stopped_risky_probe, Time now);
  void EnterCruise(Time now);
  void EnterRefill(int probe_up_rounds, Time now);
  void EnterUp(Time now, ByteCount cwnd);
  void RaiseSlope(ByteCount cwnd);
  UpperBounds MaybeAdaptUpperBounds(const CongestionEvent& event);
  bool IsTimeToProbe(const CongestionEvent& event) const;
  void UpdateDown(const CongestionEvent& event);
  void UpdateUp(const CongestionEvent& event);
  void ProbeInflightHighUpward(const CongestionEvent& event);
  ByteCount TargetBytesInflight() const;

  const Params* params_;
  NetworkModel* model_;
  const ByteCount* cwnd_;
  Cycle cycle_;
};

}  // namespace corvane::vellquic::congestion_bbr2
