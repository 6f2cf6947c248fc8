/*
 * Runs the PROBE_BW cycle as a state machine over the shared network model. Each congestion event
 * first advances the round counters, then goes to the handler of the current phase, which may
 * switch phase, and last the gains are set from the phase that results. DOWN leads to CRUISE or
 * straight to REFILL, CRUISE to REFILL, REFILL to UP after a round, and UP back to DOWN.
 * MaybeAdaptUpperBounds links the phases: it cuts inflight_hi when a probe went too far and
 * otherwise lets it rise. The Enter functions reset the state their phase relies on, so a phase
 * must be changed through them and not by assigning Phase.
 */
#include "engine/vellquic/congestion_bbr2/probe_bw.h"

#include <cstdint>

namespace corvane::vellquic::congestion_bbr2 {

namespace {

// Caps the shift count in RaiseSlope, which would otherwise grow with each round of a long UP
// phase.
constexpr int kMaxProbeUpRounds = 30;

}  // namespace

std::string CyclePhaseString(int phase) {
  switch (phase) {
    case 0:
      return "NOT_STARTED";
    case 1:
      return "DOWN";
    case 2:
      return "CRUISE";
    case 3:
      return "REFILL";
    case 4:
      return "UP";
  }
  return "UNKNOWN";
}

void ProbeBwMode::Enter(Time now) {
  cycle_.StartTime = now;
  switch (cycle_.Phase) {
    case CyclePhase::kNotStarted:
      EnterDown(false, false, now);
      break;
    case CyclePhase::kCruise:
      EnterCruise(now);
      break;
    case CyclePhase::kRefill:
      EnterRefill(cycle_.ProbeUpRounds, now);
      break;
    // PROBE_RTT is requested only after DOWN has moved on to CRUISE or REFILL, so a resumed cycle
    // normally stands in one of those and nothing needs restarting here.
    case CyclePhase::kDown:
    case CyclePhase::kUp:
      break;
  }
}

// Starts a new cycle, so both the cycle and the phase clocks restart. IsSampleFromProbing is left
// as it was: acks arriving in the first round of DOWN are for packets sent during UP, and they may
// still show that the probe was too high.
void ProbeBwMode::EnterDown(bool probed_too_high, bool stopped_risky_probe, Time now) {
  cycle_.LastCycleProbedTooHigh = probed_too_high;
  cycle_.LastCycleStoppedRiskyProbe = stopped_risky_probe;
  cycle_.Phase = CyclePhase::kDown;
  cycle_.StartTime = now;
  cycle_.PhaseStartTime = now;
  cycle_.RoundsInPhase = 0;
  if (params_->BwLoModeValue != BwLoMode::kDefault) model_->bandwidth_lo.reset();
  cycle_.RoundsSinceProbe = 0;
  cycle_.ProbeWaitTime = params_->ProbeBwProbeBaseDuration + 500'000;
  cycle_.ProbeUpBytes.reset();
  cycle_.hasAdvancedMaxBw = false;
  model_->RestartRoundEarly();
}

void ProbeBwMode::EnterCruise(Time now) {
  // The filter moves once per cycle. If DOWN ends before UpdateDown has advanced it, the advance
  // is made up here; EnterRefill does the same for a direct jump.
  if (cycle_.Phase == CyclePhase::kDown && !cycle_.hasAdvancedMaxBw) {
    model_->AdvanceMaxBandwidthFilter();
    cycle_.hasAdvancedMaxBw = true;
  }
  // An unset lower bound stays unset; a set one may not exceed the upper bound.
  if (model_->inflight_lo != kUnbounded)
    model_->inflight_lo = std::min(model_->inflight_lo, model_->inflight_hi);
  cycle_.Phase = CyclePhase::kCruise;
  cycle_.PhaseStartTime = now;
  cycle_.RoundsInPhase = 0;
  cycle_.IsSampleFromProbing = false;
}

// Drops both lower bounds so that the coming probe is not held back by earlier losses. Callers
// pass 0 for a fresh probe, while Enter passes the current count to resume one.
void ProbeBwMode::EnterRefill(int probe_up_rounds, Time now) {
  if (cycle_.Phase == CyclePhase::kDown && !cycle_.hasAdvancedMaxBw) {
    model_->AdvanceMaxBandwidthFilter();
    cycle_.hasAdvancedMaxBw = true;
  }
  cycle_.Phase = CyclePhase::kRefill;
  cycle_.PhaseStartTime = now;
  cycle_.RoundsInPhase = 0;
  cycle_.IsSampleFromProbing = false;
  cycle_.LastCycleStoppedRiskyProbe = false;
  model_->bandwidth_lo.reset();
  model_->inflight_lo = kUnbounded;
  cycle_.ProbeUpRounds = probe_up_rounds;
  cycle_.ProbeUpAcked = 0;
  model_->RestartRoundEarly();
}

void ProbeBwMode::EnterUp(Time now, ByteCount cwnd) {
  cycle_.Phase = CyclePhase::kUp;
  cycle_.PhaseStartTime = now;
  cycle_.RoundsInPhase = 0;
  cycle_.IsSampleFromProbing = true;
  RaiseSlope(cwnd);
  model_->RestartRoundEarly();
}

// Sets how many acked bytes raise inflight_hi by one segment, halving it each round so that growth
// doubles. With a window of 65,000 the price goes 65,000, 32,500, 16,250 and so on, but not below
// one segment.
void ProbeBwMode::RaiseSlope(ByteCount cwnd) {
  int n = cycle_.ProbeUpRounds;
  if (n < kMaxProbeUpRounds) cycle_.ProbeUpRounds = n + 1;
  cycle_.ProbeUpBytes = std::max<ByteCount>(cwnd >> n, kFullSegment);
}

ProbeBwMode::UpperBounds ProbeBwMode::MaybeAdaptUpperBounds(const CongestionEvent& event) {
  const SendTimeState& state = event.LastPacketSendState;
  if (!state.is_valid) return UpperBounds::kNoSample;
  ByteCount inflight_at_send = state.bytes_in_flight;
  if (params_->UseBytesDeliveredForInflightHi) {
    // Bytes delivered since the packet left stand in for the in-flight count: 100,000 acked at
    // send and 160,000 now give 60,000.
    inflight_at_send = model_->sampler.TotalBytesAcked() - state.total_bytes_acked;
  }
  if (cycle_.IsSampleFromProbing) {
    if (model_->IsInflightTooHigh(event, params_->ProbeBwFullLossCount)) {
      // Cleared so that one probe cuts the bound only once, however many later events still show
      // loss.
      cycle_.IsSampleFromProbing = false;
      if (!state.is_app_limited || params_->MaxProbeUpQueueRounds > 0) {
        // The cut has a floor. With 60,000 delivered, a target of 100,000 and Beta 0.3 the bound
        // becomes 70,000; if 80,000 bytes were delivered in a round, the next step lifts it to
        // 80,000.
        model_->inflight_hi = std::max(
            inflight_at_send, Truncate((1 - params_->Beta) * static_cast<double>(TargetBytesInflight())));
        if (params_->LimitInflightHiByMaxDelivered) {
          model_->inflight_hi = std::max(model_->inflight_hi, model_->max_bytes_delivered_in_round);
        }
      }
      return UpperBounds::kProbedTooHigh;
    }
    return UpperBounds::kKept;
  }
  if (model_->inflight_hi == kUnbounded) return UpperBounds::kUnbounded;
  // Outside a probe the bound can only rise, since this much in flight has just been carried
  // without a verdict of too high.
  model_->inflight_hi = std::max(model_->inflight_hi, inflight_at_send);
  return UpperBounds::kKept;
}

bool ProbeBwMode::IsTimeToProbe(const CongestionEvent& event) const {
  if (event.EventTime - cycle_.StartTime > cycle_.ProbeWaitTime) return true;
  if (params_->EnableRenoCoexistence) {
    std::int64_t rounds = params_->ProbeBwProbeMaxRounds;
    if (params_->ProbeBwProbeRenoGain > 0) {
      // One round per segment of the target, up to the cap: a target of 52,000 bytes gives 40
      // rounds, while 130,000 gives 100 and is held to 63.
      rounds = std::min<std::int64_t>(
          rounds, Truncate(static_cast<double>(TargetBytesInflight()) * params_->ProbeBwProbeRenoGain /
                           static_cast<double>(kFullSegment)));
    }
    if (cycle_.RoundsSinceProbe >= rounds) return true;
  }
  return false;
}

void ProbeBwMode::UpdateDown(const CongestionEvent& event) {
  // After one full round the acks no longer reflect the probe. An app-limited sample does not
  // advance the filter here; leaving DOWN will do it.
  if (cycle_.RoundsInPhase == 1 && event.EndOfRoundTrip) {
    cycle_.IsSampleFromProbing = false;
    if (!event.LastPacketSendState.is_app_limited) {
      model_->AdvanceMaxBandwidthFilter();
      cycle_.hasAdvancedMaxBw = true;
    }
    // The last probe stopped out of caution, not because of loss, so the next one starts without a
    // cruise.
    if (cycle_.LastCycleStoppedRiskyProbe && !cycle_.LastCycleProbedTooHigh) {
      EnterRefill(0, event.EventTime);
      return;
    }
  }
  MaybeAdaptUpperBounds(event);
  if (IsTimeToProbe(event)) {
    EnterRefill(0, event.EventTime);
    return;
  }
  // DOWN ends after one minimum RTT even if the queue has not drained, unless that exit is
  // disabled; otherwise in-flight must fall under both the headroom bound and the BDP.
  bool min_rtt_passed =
      !params_->DisableProbeDownEarlyExit && event.EventTime - cycle_.PhaseStartTime > model_->min_rtt;
  if (min_rtt_passed ||
      (event.BytesInFlight <= model_->InflightHiWithHeadroom() && event.BytesInFlight < model_->Bdp())) {
    EnterCruise(event.EventTime);
  }
}

void ProbeBwMode::ProbeInflightHighUpward(const CongestionEvent& event) {
  if (params_->ProbeUpIgnoreInflightHi) return;
  // The bound grows only if the sender filled its window and the window had reached the bound;
  // otherwise the acks say nothing about a higher limit.
  if (event.PriorBytesInFlight < event.PriorCwnd) return;
  if (event.PriorCwnd < model_->inflight_hi) return;
  cycle_.ProbeUpAcked += event.BytesAcked;
  if (cycle_.ProbeUpBytes && *cycle_.ProbeUpBytes > 0 && cycle_.ProbeUpAcked >= *cycle_.ProbeUpBytes) {
    // Whole multiples are spent and the rest is carried over. With a price of 8,125 and 20,000
    // acked, d is 2, the bound grows by 2,600 and 3,750 bytes remain.
    ByteCount d = cycle_.ProbeUpAcked / *cycle_.ProbeUpBytes;
    cycle_.ProbeUpAcked -= d * *cycle_.ProbeUpBytes;
    ByteCount grown = 0;
    if (!__builtin_add_overflow(model_->inflight_hi, d * kFullSegment, &grown)) model_->inflight_hi = grown;
  }
  if (event.EndOfRoundTrip) RaiseSlope(event.PriorCwnd);
}

void ProbeBwMode::UpdateUp(const CongestionEvent& event) {
  if (MaybeAdaptUpperBounds(event) == UpperBounds::kProbedTooHigh) {
    EnterDown(true, false, event.EventTime);
    return;
  }
  ProbeInflightHighUpward(event);
  // If the previous probe went too high, this one stops on reaching the bound instead of pushing
  // on into loss. The bound is read after the growth step above.
  bool risky = cycle_.LastCycleProbedTooHigh && event.PriorBytesInFlight >= model_->inflight_hi;
  bool queuing = false;
  if (!risky && cycle_.RoundsInPhase >= 1) {
    if (params_->MaxProbeUpQueueRounds > 0) {
      if (event.EndOfRoundTrip) {
        model_->CheckPersistentQueue(params_->FullBwThreshold);
        queuing = model_->rounds_with_queueing >= params_->MaxProbeUpQueueRounds;
      }
    } else {
      // With a BDP of 100,000 and a threshold of 1.25 the queue counts as built at 127,600 bytes
      // in flight.
      ByteCount threshold =
          Truncate(static_cast<double>(model_->Bdp()) * params_->FullBwThreshold) + kQueueingExtra;
      if (params_->AddAckHeightToQueueingThreshold) threshold += model_->sampler.MaxAckHeight();
      queuing = event.BytesInFlight >= threshold;
    }
  }
  if (risky || queuing) EnterDown(false, risky, event.EventTime);
}

Mode ProbeBwMode::OnCongestionEvent(const CongestionEvent& event) {
  if (event.EndOfRoundTrip) {
    // A round that ends at the very moment the cycle or phase began is not counted towards it.
    if (event.EventTime != cycle_.StartTime) ++cycle_.RoundsSinceProbe;
    if (event.EventTime != cycle_.PhaseStartTime) ++cycle_.RoundsInPhase;
  }
  switch (cycle_.Phase) {
    case CyclePhase::kNotStarted:
      EnterDown(false, false, event.EventTime);
      break;
    case CyclePhase::kDown:
      UpdateDown(event);
      // The refresh waits until DOWN is over. Returning here skips the gains below, which
      // ProbeRttMode::Enter sets for itself.
      if (cycle_.Phase != CyclePhase::kDown && event.SampleMinRtt &&
          event.EventTime - model_->min_rtt_timestamp >= params_->ProbeRttPeriod) {
        model_->min_rtt = *event.SampleMinRtt;
        model_->min_rtt_timestamp = event.EventTime;
        return Mode::kProbeRtt;
      }
      break;
    case CyclePhase::kCruise:
      MaybeAdaptUpperBounds(event);
      if (IsTimeToProbe(event)) EnterRefill(0, event.EventTime);
      break;
    case CyclePhase::kRefill:
      MaybeAdaptUpperBounds(event);
      if (cycle_.RoundsInPhase > 0 && event.EndOfRoundTrip) EnterUp(event.EventTime, event.PriorCwnd);
      break;
    case CyclePhase::kUp:
      UpdateUp(event);
      break;
  }
  // Uses the phase after any switch above, so a new phase's gains apply from this same event.
  switch (cycle_.Phase) {
    case CyclePhase::kDown:
      model_->pacing_gain = params_->ProbeBwProbeDownPacingGain;
      break;
    case CyclePhase::kUp:
      model_->pacing_gain = params_->ProbeBwProbeUpPacingGain;
      break;
    default:
      model_->pacing_gain = params_->ProbeBwDefaultPacingGain;
  }
  model_->cwnd_gain = cycle_.Phase == CyclePhase::kUp ? params_->ProbeBwUpCwndGain : params_->ProbeBwCwndGain;
  return Mode::kProbeBw;
}

// CRUISE stays below inflight_hi by the headroom, leaving room for other flows; the other phases
// may use the bound in full.
Limits ProbeBwMode::CwndLimits() const {
  if (cycle_.Phase == CyclePhase::kCruise) {
    return {0, std::min(model_->inflight_lo, model_->InflightHiWithHeadroom())};
  }
  if (cycle_.Phase == CyclePhase::kUp && params_->ProbeUpIgnoreInflightHi) return {0, model_->inflight_lo};
  return {0, std::min(model_->inflight_lo, model_->inflight_hi)};
}

ByteCount ProbeBwMode::TargetBytesInflight() const {
  return std::min(model_->Bdp(model_->BandwidthEstimate()), *cwnd_);
}

}  // namespace corvane::vellquic::congestion_bbr2
