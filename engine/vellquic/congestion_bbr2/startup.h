// STARTUP: grows the sending rate by the startup gain each round until the
// bandwidth stops growing or losses show the path is full.
#pragma once

#include "engine/vellquic/congestion_bbr2/network_model.h"

namespace corvane::vellquic::congestion_bbr2 {

class StartupMode {
 public:
  StartupMode(const Params* params, NetworkModel* model) : params_(params), model_(model) {}

  // The mode to run next: STARTUP again, or DRAIN once full bandwidth is reached.
  Mode OnCongestionEvent(const CongestionEvent& event);
  // The lower bound kept while probing would hold back the next mode.
  void Leave() { model_->bandwidth_lo.reset(); }
  Limits CwndLimits() const { return {0, model_->inflight_lo}; }

 private:
  const Params* params_;
  NetworkModel* model_;
};

}  // namespace corvane::vellquic::congestion_bbr2
