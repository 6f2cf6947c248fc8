// DRAIN: paces below the estimate until the queue STARTUP built is gone.
#pragma once

#include "engine/vellquic/congestion_bbr2/network_model.h"

namespace corvane::vellquic::congestion_bbr2 {

class DrainMode {
 public:
  DrainMode(const Params* params, NetworkModel* model) : params_(params), model_(model) {}

  void Enter() { SetGains(); }
  // DRAIN again, or PROBE_BW once the bytes in flight fit one BDP.
  Mode OnCongestionEvent(const CongestionEvent& event);
  Limits CwndLimits() const { return {0, model_->inflight_lo}; }

 private:
  void SetGains() {
    model_->pacing_gain = params_->DrainPacingGain;
    model_->cwnd_gain = params_->DrainCwndGain;
  }

  const Params* params_;
  NetworkModel* model_;
};

}  // namespace corvane::vellquic::congestion_bbr2
