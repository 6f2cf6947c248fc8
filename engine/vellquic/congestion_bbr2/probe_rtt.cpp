/*
 * Holds PROBE_RTT until in-flight has fallen to the target and a fixed time has then passed, with
 * Enter clearing the exit time that OnCongestionEvent sets.
 */
#include "engine/vellquic/congestion_bbr2/probe_rtt.h"

namespace corvane::vellquic::congestion_bbr2 {

void ProbeRttMode::Enter() {
  exit_time_.reset();
  model_->pacing_gain = params_->ProbeRttPacingGain;
  model_->cwnd_gain = params_->ProbeRttCwndGain;
}

Mode ProbeRttMode::OnCongestionEvent(const CongestionEvent& event) {
  if (!exit_time_) {
    // The clock starts only at the target: with a BDP of 100,000 and a fraction of 0.5, at 50,000
    // bytes or fewer.
    if (model_->Bdp(model_->MaxBandwidth(), params_->ProbeRttInflightTargetBdpFraction) >=
        event.BytesInFlight) {
      exit_time_ = event.EventTime + params_->ProbeRttDuration;
    }
    return Mode::kProbeRtt;
  }
  return event.EventTime > *exit_time_ ? Mode::kProbeBw : Mode::kProbeRtt;
}

Limits ProbeRttMode::CwndLimits() const {
  return {0, std::min({model_->inflight_lo, model_->InflightHiWithHeadroom(),
                       model_->Bdp(model_->MaxBandwidth(), params_->ProbeRttInflightTargetBdpFraction)})};
}

}  // namespace corvane::vellquic::congestion_bbr2
