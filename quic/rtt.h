#pragma once
// RTT estimation of the recovery algorithm, exposed to congestion senders.

#include "quic/congestion.h"

namespace tarvo::quic {

class RttStats final : public RTTStatsProvider {
 public:
  static constexpr Duration kInitialRtt = 333 * kMillisecond;
  static constexpr Duration kGranularity = kMillisecond;

  Duration LatestRTT() const override { return latest_; }
  Duration MaxAckDelay() const override { return max_ack_delay_; }
  Duration MeanDeviation() const override { return has_sample_ ? rttvar_ : initial_ / 2; }
  Duration MinRTT() const override { return min_; }
  Duration PTO(bool include_max_ack_delay) const override;
  void SetInitialRTT(Duration rtt) override;
  void SetMaxAckDelay(Duration delay) override { max_ack_delay_ = delay; }
  Duration SmoothedRTT() const override { return has_sample_ ? smoothed_ : initial_; }
  // send_delta: time from send to ack; ack_delay: the peer's reported delay,
  // already capped by the caller when the handshake is confirmed.
  void UpdateRTT(Duration send_delta, Duration ack_delay, Time now) override;

  bool has_sample() const { return has_sample_; }

 private:
  Duration initial_ = kInitialRtt;
  Duration latest_ = 0, smoothed_ = 0, rttvar_ = 0, min_ = 0;
  Duration max_ack_delay_ = 25 * kMillisecond;
  bool has_sample_ = false;
};

}  // namespace tarvo::quic
