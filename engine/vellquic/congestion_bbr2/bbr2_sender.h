// BBR version 2 sender: the network model of network_model.h, one class per
// mode (startup.h, drain.h, probe_bw.h, probe_rtt.h) and the sampler and
// pacer of sampler.h. The sender runs the mode machine and turns the model
// into a pacing rate and a congestion window.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/vellquic/congestion_bbr2/drain.h"
#include "engine/vellquic/congestion_bbr2/network_model.h"
#include "engine/vellquic/congestion_bbr2/probe_bw.h"
#include "engine/vellquic/congestion_bbr2/probe_rtt.h"
#include "engine/vellquic/congestion_bbr2/sampler.h"
#include "engine/vellquic/congestion_bbr2/startup.h"
#include "quic/congestion.h"

namespace corvane::vellquic::congestion_bbr2 {

using tarvo::quic::Clock;
using tarvo::quic::CongestionControlEx;
using tarvo::quic::RTTStatsProvider;

// Owns the parameters, the model and the mode objects, which work on them through pointers. All
// window and rate changes from acknowledgements and losses go through OnCongestionEventEx, so the
// older per-packet callbacks are empty.
class BBR2Sender final : public CongestionControlEx {
 public:
  BBR2Sender(const Clock* clock, ByteCount max_datagram_size, ByteCount initial_congestion_window,
             bool aggressive);
  // A copy's mode objects and pacer callback would still point into the source object.
  BBR2Sender(const BBR2Sender&) = delete;
  BBR2Sender& operator=(const BBR2Sender&) = delete;

  // One free byte is enough to send, so the bytes in flight may pass the window by less than a
  // datagram.
  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < cwnd_; }
  ByteCount GetCongestionWindow() override { return cwnd_; }
  // Asks for a full datagram's budget, even if the next packet is smaller.
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= max_datagram_size_; }
  // There is no separate recovery state; losses act through the model's bounds.
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return mode_ == Mode::kStartup; }
  void MaybeExitSlowStart() override {}
  void OnAppLimited(ByteCount bytes_in_flight) override;
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber packet_number, ByteCount bytes,
                    bool is_retransmittable) override;
  // Only drops sampler records; neither the window nor the rate changes.
  void OnPacketsLost(PacketNumber least_unacked) override {
    model_.sampler.RemovePacketsBelow(least_unacked);
  }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(RTTStatsProvider* provider) override { rtt_stats_ = provider; }
  Time TimeUntilSend(ByteCount bytes_in_flight) override;

  Mode GetMode() const { return mode_; }
  // Readable in every mode; before the first PROBE_BW the phase is kNotStarted.
  const Cycle& GetCycle() const { return probe_bw_.GetCycle(); }
  Bandwidth PacingRate() const { return pacing_rate_; }
  const Limits& CwndLimits() const { return cwnd_limits_; }
  const Params& GetParams() const { return params_; }
  NetworkModel& Model() { return model_; }
  const Pacer& GetPacer() const { return pacer_; }

 private:
  Mode RunHandler(const CongestionEvent& event);
  void TransitionToMode(Mode mode, Time now);
  Limits GetModeCwndLimits() const;
  void OnExitQuiescence(Time now);
  void UpdatePacingRate(ByteCount bytes_acked);
  void UpdateCongestionWindow(ByteCount bytes_acked);

  // Declared first because the members below are built from it or keep its address.
  Params params_;
  NetworkModel model_;
  Mode mode_ = Mode::kStartup;
  // Must precede the pacing rate, the limits and initial_cwnd_, whose initializers read it.
  ByteCount cwnd_;
  ByteCount max_datagram_size_;
  // In bits per second, whereas the configured initial rate is in bytes per second.
  Bandwidth pacing_rate_;
  Limits cwnd_limits_;
  // Scaled along with the datagram size; twice this value is the level below which the window
  // grows regardless of the target.
  ByteCount initial_cwnd_;
  // Time of the event that left nothing in flight, recorded only when AvoidUnnecessaryProbeRtt is
  // set.
  std::optional<Time> last_quiescence_start_;
  RTTStatsProvider* rtt_stats_ = nullptr;
  Pacer pacer_;
  StartupMode startup_;
  DrainMode drain_;
  ProbeBwMode probe_bw_;
  ProbeRttMode probe_rtt_;
};

std::unique_ptr<BBR2Sender> NewBBR2Sender(const Clock* clock, ByteCount max_datagram_size,
                                          ByteCount initial_congestion_window, bool aggressive);

}  // namespace corvane::vellquic::congestion_bbr2
