// An older BBR-style sender driven packet by packet through the plain
// interface: window-over-RTT bandwidth estimate, map-based sampler, and the
// package's pacer. No configuration name selects it today.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "quic/congestion.h"
#include "quic/pacer.h"

namespace corvane::vellquic::congestion_meta1 {

using tarvo::quic::Bandwidth;
using tarvo::quic::BandwidthFromDelta;
using tarvo::quic::ByteCount;
using tarvo::quic::Clock;
using tarvo::quic::CongestionControl;
using tarvo::quic::Duration;
using tarvo::quic::kInfiniteBandwidth;
using tarvo::quic::kInvalidPacketNumber;
using tarvo::quic::Pacer;
using tarvo::quic::PacketNumber;
using tarvo::quic::RTTStatsProvider;
using tarvo::quic::Time;

// Windowed max over integers; empty while the best entry's time is 0.
class IntWindowedFilter {
 public:
  explicit IntWindowedFilter(std::int64_t window_length) : window_length_(window_length) {}
  void Update(std::int64_t sample, std::int64_t time);
  std::int64_t GetBest() const { return estimates_[0].sample; }

 private:
  struct Sample {
    std::int64_t sample = 0;
    std::int64_t time = 0;
  };
  std::int64_t window_length_;
  // Best first, then runners-up with equal or later times; each value is no larger than the one
  // before it.
  Sample estimates_[3];
};

// Like the shared congestion::SendTimeState but without the bytes in flight:
// this sender never records them, and its loss handling does not read them.
struct BbrSendTimeState {
  bool is_valid = false;
  bool is_app_limited = false;
  // Includes the packet itself, since the sampler adds its bytes before taking the snapshot.
  ByteCount total_bytes_sent = 0;
  ByteCount total_bytes_acked = 0;
  ByteCount total_bytes_lost = 0;
};

// Unlike the other BBR samplers' records, "no RTT sample" is infinity and
// there is no send rate: the sampler keeps only the smaller of the two rates.
struct BbrBandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt = tarvo::quic::kInfiniteDuration;
  BbrSendTimeState state_at_send;
};

// Turns per-packet send records into bandwidth samples. Only retransmittable packets get a record,
// and it leaves the map only through an ack or a loss, so a packet reported as neither stays
// there. Packet numbers must rise, because the app-limited phase ends by comparing them.
class MapBandwidthSampler {
 public:
  void OnPacketSent(Time sent_time, PacketNumber packet_number, ByteCount bytes, ByteCount bytes_in_flight,
                    bool is_retransmittable);
  BbrBandwidthSample OnPacketAcknowledged(Time ack_time, PacketNumber packet_number);
  void OnPacketLost(PacketNumber packet_number);
  bool IsAppLimited() const { return is_app_limited_; }
  // The phase lasts until a packet numbered above the last one sent so far is acked; calling again
  // moves that end forward.
  void OnAppLimited() {
    is_app_limited_ = true;
    end_of_app_limited_phase_ = last_send_packet_;
  }
  ByteCount TotalBytesAcked() const { return total_bytes_acked_; }
  ByteCount TotalBytesLost() const { return total_bytes_lost_; }
  std::size_t Tracked() const { return states_.size(); }

 private:
  // The send-time side of both rate calculations: the send and ack intervals start at the most
  // recently acked packet as known when this one left.
  struct State {
    Time send_time = 0;
    ByteCount size = 0;
    ByteCount total_bytes_sent_at_last_acked_packet = 0;
    Time last_acked_packet_sent_time = 0;
    Time last_acked_packet_ack_time = 0;
    BbrSendTimeState send_time_state;
  };
  ByteCount total_bytes_sent_ = 0;
  ByteCount total_bytes_acked_ = 0;
  ByteCount total_bytes_lost_ = 0;
  ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  Time last_acked_packet_sent_time_ = 0;
  Time last_acked_packet_ack_time_ = 0;
  PacketNumber last_send_packet_ = 0;
  bool is_app_limited_ = false;
  PacketNumber end_of_app_limited_phase_ = 0;
  std::map<PacketNumber, State> states_;
};

// Runs the BBR modes behind the per-packet interface. The owner must attach an RTT provider to get
// finite estimates, and must keep passing the current bytes in flight through CanSend,
// TimeUntilSend or OnPacketSent, since mode changes rely on the last value seen.
class BbrSender final : public CongestionControl {
 public:
  enum class Mode { kStartup = 0, kDrain = 1, kProbeBw = 2, kProbeRtt = 3 };

  BbrSender(const Clock* clock, ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
            ByteCount initial_max_congestion_window);
  // The pacer's callback captures this, so a copy would pace from the original object's state.
  BbrSender(const BbrSender&) = delete;
  BbrSender& operator=(const BbrSender&) = delete;

  bool CanSend(ByteCount bytes_in_flight) override;
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= max_datagram_size_; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return mode_ == Mode::kStartup; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber packet_number, ByteCount lost_bytes,
                         ByteCount prior_in_flight) override;
  void OnPacketAcked(PacketNumber packet_number, ByteCount acked_bytes, ByteCount prior_in_flight,
                     Time event_time) override;
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber packet_number, ByteCount bytes,
                    bool is_retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  // Not owned. The pointer is read on each bandwidth estimate, so the provider must stay alive as
  // long as the sender uses it.
  void SetRTTStatsProvider(RTTStatsProvider* provider) override { rtt_stats_ = provider; }
  Time TimeUntilSend(ByteCount bytes_in_flight) override;

  Bandwidth BandwidthEstimate() const;
  Mode GetMode() const { return mode_; }
  ByteCount MinWindow() const;
  ByteCount TargetWindow(double gain) const;
  double PacingGain() const { return pacing_gain_; }
  double CongestionWindowGain() const { return congestion_window_gain_; }
  std::int64_t MaxBandwidthBest() const { return max_bandwidth_.GetBest(); }

 private:
  Duration GetMinRtt() const;
  bool MaybeUpdateMinRtt(Time now, Duration sample);
  ByteCount UpdateAckAggregationBytes(Time now, ByteCount newly_acked);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain(Time now);
  void EnterProbeBandwidthMode(Time now);
  void UpdateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses);
  void MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired);
  void CalculateCongestionWindow(ByteCount newly_acked, ByteCount excess);

  Mode mode_ = Mode::kStartup;
  RTTStatsProvider* rtt_stats_ = nullptr;
  // Last value handed in by a caller; acks and losses do not refresh it.
  ByteCount bytes_in_flight_ = 0;
  MapBandwidthSampler sampler_;
  std::int64_t round_trip_count_ = 0;
  PacketNumber last_send_packet_ = 0;
  PacketNumber current_round_trip_end_ = 0;
  IntWindowedFilter max_bandwidth_;
  // Largest ack surplus over the same window of rounds; added to the target once full bandwidth is
  // reached.
  IntWindowedFilter max_ack_height_;
  Time aggregation_epoch_start_time_ = 0;
  ByteCount aggregation_epoch_bytes_ = 0;
  // 0 means no sample yet, and GetMinRtt then answers 100 ms.
  Duration min_rtt_ = 0;
  Time min_rtt_timestamp_ = 0;
  // CalculateCongestionWindow leaves this alone during RTT probing, when GetCongestionWindow
  // reports the minimum window instead, so the sender can resume from it.
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
  double high_gain_ = 2.77;
  double high_cwnd_gain_ = 2.77;
  double drain_gain_ = 1.0 / 2.77;
  double pacing_gain_ = 1.0;
  double congestion_window_gain_ = 1.0;
  double congestion_window_gain_const_ = 2.0;
  std::int64_t num_startup_rtts_ = 3;
  int cycle_current_offset_ = 0;
  Time last_cycle_start_ = 0;
  bool is_at_full_bandwidth_ = false;
  std::int64_t rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_ = 0;
  // Lasts until the next ack or loss event: MaybeEnterOrExitProbeRtt clears it on every call.
  bool exiting_quiescence_ = false;
  // 0 until the bytes in flight have dropped far enough for the 200 ms probe to start.
  Time exit_probe_rtt_at_ = 0;
  // Set by a round start after the timer began; leaving the probe needs both this and the elapsed
  // time.
  bool probe_rtt_round_passed_ = false;
  // Startup's growth check is skipped while this is true, as a low estimate may then reflect the
  // application and not the path.
  bool last_sample_is_app_limited_ = false;
  Pacer pacer_;
  ByteCount max_datagram_size_;
};

std::unique_ptr<BbrSender> NewBBRSender(const Clock* clock, ByteCount initial_max_datagram_size,
                                        ByteCount initial_congestion_window,
                                        ByteCount initial_max_congestion_window);

}  // namespace corvane::vellquic::congestion_meta1
