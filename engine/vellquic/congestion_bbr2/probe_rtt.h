// PROBE_RTT: holds the bytes in flight down to a fraction of the BDP for a
// short while so that the path's queue empties and the minimum RTT is seen
// afresh.
#pragma once

#include <optional>

#include "engine/vellquic/congestion_bbr2/network_model.h"

namespace corvane::vellquic::congestion_bbr2 {

class ProbeRttMode {
 public:
  ProbeRttMode(const Params* params, NetworkModel* model) : params_(params), model_(model) {}

  void Enter();
  // PROBE_RTT again, or PROBE_BW once the hold time has passed.
  Mode OnCongestionEvent(const CongestionEvent& event);
  // After a quiet spell: true when the hold is over and PROBE_BW may resume.
  bool DoneAfterQuiescence(Time now) const { return !exit_time_ || now > *exit_time_; }
  Limits CwndLimits() const;

 private:
  const Params* params_;
  NetworkModel* model_;
  std::optional<Time> exit_time_;
};

}  // namespace corvane::vellquic::congestion_bbr2
