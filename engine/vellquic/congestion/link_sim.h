// Test support: a deterministic discrete-event model of one bulk QUIC flow
// over a bottleneck link, driving a sender through the congestion interface
// in the transport's call order (see quic/congestion.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quic/congestion.h"

namespace corvane::vellquic::congestion::testing {

using tarvo::quic::ByteCount;
using tarvo::quic::Duration;
using tarvo::quic::Time;

// An RTT estimator in the transport's manner (RFC 9002 smoothing).
class FakeRttStats final : public tarvo::quic::RTTStatsProvider {
 public:
  Duration LatestRTT() const override { return latest_; }
  Duration MaxAckDelay() const override { return max_ack_delay_; }
  Duration MeanDeviation() const override { return mean_dev_; }
  Duration MinRTT() const override { return min_; }
  Duration PTO(bool include_max_ack_delay) const override;
  void SetInitialRTT(Duration rtt) override;
  void SetMaxAckDelay(Duration delay) override { max_ack_delay_ = delay; }
  Duration SmoothedRTT() const override { return smoothed_; }
  void UpdateRTT(Duration send_delta, Duration ack_delay, Time now) override;

  // Sets every value at once, for table tests.
  void Set(Duration latest, Duration min, Duration smoothed) {
    latest_ = latest;
    min_ = min;
    smoothed_ = smoothed;
  }

 private:
  Duration latest_ = 0;
  Duration min_ = 0;
  Duration smoothed_ = 0;
  Duration mean_dev_ = 0;
  Duration max_ack_delay_ = 25 * tarvo::quic::kMillisecond;
  bool has_sample_ = false;
};

struct LinkConfig {
  std::uint64_t rate_bps = 20'000'000;  // bottleneck rate, bits per second
  Duration one_way_delay = 20 * tarvo::quic::kMillisecond;
  ByteCount buffer_bytes = 100'000;  // drop-tail queue in front of the link
  double loss = 0;                   // random loss before the queue
  std::uint64_t seed = 1;
  ByteCount packet_size = 1280;
  Duration duration = 10 * tarvo::quic::kSecond;
  // Figures are measured from this time on (steady state).
  Duration measure_from = 5 * tarvo::quic::kSecond;
  // Raise the datagram size to this value at raise_datagram_at (0 = never).
  ByteCount raised_packet_size = 0;
  Duration raise_datagram_at = 0;
  // Called after every ACK frame and loss-timer event has reached the sender.
  std::function<void()> after_event;
};

struct WindowSample {
  Time at = 0;  // from the start of the run
  ByteCount window = 0;
};

struct LinkResult {
  double goodput_bps = 0;    // acknowledged bytes over the measured span
  double send_rate_bps = 0;  // bytes put on the wire over the measured span
  double mean_queue_delay_ms = 0;
  double max_queue_delay_ms = 0;
  double loss_fraction = 0;  // packets dropped (random or overflow) / sent
  std::uint64_t packets_sent = 0;
  std::uint64_t overflow_drops = 0;
  std::uint64_t random_drops = 0;
  std::uint64_t declared_lost = 0;
  std::uint64_t congestion_events = 0;  // loss-reporting events
  std::vector<WindowSample> windows;    // window after each ACK frame

  std::string Summary(const std::string& name, const LinkConfig& config) const;
};

// Runs one flow for config.duration of simulated time. The sender must be
// fresh; the simulator attaches its own RTT statistics.
LinkResult RunLink(tarvo::quic::CongestionControl& sender, const LinkConfig& config);

}  // namespace corvane::vellquic::congestion::testing
