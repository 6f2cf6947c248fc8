/*
 * Turns round-trip samples into smoothed and deviation estimates, from which the probe timeout is
 * computed.
 */
#include "quic/rtt.h"

#include <algorithm>

namespace tarvo::quic {

Duration RttStats::PTO(bool include_max_ack_delay) const {
  Duration pto = SmoothedRTT() + std::max(4 * MeanDeviation(), kGranularity);
  if (include_max_ack_delay) pto += max_ack_delay_;
  return pto;
}

void RttStats::SetInitialRTT(Duration rtt) {
  if (!has_sample_ && rtt > 0) initial_ = rtt;
}

void RttStats::UpdateRTT(Duration send_delta, Duration ack_delay, Time) {
  if (send_delta <= 0) send_delta = 1;
  latest_ = send_delta;
  if (!has_sample_) {
    has_sample_ = true;
    min_ = latest_;
    smoothed_ = latest_;
    rttvar_ = latest_ / 2;
    return;
  }
  min_ = std::min(min_, latest_);
  Duration adjusted = latest_;
  // The delay comes off only if the result stays at or above the minimum: with a 100 ms minimum
  // and 10 ms delay, a 105 ms sample stays whole.
  if (ack_delay > 0 && latest_ >= min_ + ack_delay) adjusted = latest_ - ack_delay;
  Duration diff = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
  rttvar_ = (3 * rttvar_ + diff) / 4;
  smoothed_ = (7 * smoothed_ + adjusted) / 8;
}

}  // namespace tarvo::quic
