/*
 * Runs the BBR2 control loop. Each congestion event first updates the shared network model, then
 * goes to the handler of the current mode, which may name another mode, and last sets the pacing
 * rate and the window from the resulting gains and estimates. The order matters: handlers read
 * what the model has just measured, and the round's counters are cleared only after their last
 * reader. Sent packets go to both the model and the pacer, which reads the current pacing rate
 * through a callback.
 */
#include "engine/vellquic/congestion_bbr2/bbr2_sender.h"

#include <algorithm>

namespace corvane::vellquic::congestion_bbr2 {

namespace {

// Stands in for a measured round trip, both in the model's min_rtt and in the first pacing rate.
constexpr Duration kInitialRtt = 100 * tarvo::quic::kMillisecond;
// Bounds the handler runs for one event, so that two modes naming each other cannot loop forever.
constexpr int kMaxHandlerRuns = 4;

Params MakeParams(bool aggressive) {
  Params p = DefaultParams();
  if (aggressive) {
    p.ProbeBwProbeUpPacingGain = 1.35;
    p.ProbeBwProbeDownPacingGain = 0.85;
    p.InflightHiHeadroom = 0.1;
  }
  return p;
}

}  // namespace

BBR2Sender::BBR2Sender(const Clock* /*clock*/, ByteCount max_datagram_size,
                       ByteCount initial_congestion_window, bool aggressive)
    : params_(MakeParams(aggressive)),
      model_(&params_, kInitialRtt),
      cwnd_(initial_congestion_window != 0 ? initial_congestion_window : 10 * max_datagram_size),
      max_datagram_size_(max_datagram_size),
      pacing_rate_(params_.InitialPacingRateBytesPerSecond
                       ? *params_.InitialPacingRateBytesPerSecond * 8
                       : ScaleBandwidth(BandwidthFromDelta(cwnd_, kInitialRtt), 2.885)),
      cwnd_limits_{cwnd_, 10000 * max_datagram_size},
      initial_cwnd_(cwnd_),
      pacer_(max_datagram_size, [this] { return pacing_rate_; }),
      startup_(&params_, &model_),
      drain_(&params_, &model_),
      probe_bw_(&params_, &model_, &cwnd_),
      probe_rtt_(&params_, &model_) {}

std::unique_ptr<BBR2Sender> NewBBR2Sender(const Clock* clock, ByteCount max_datagram_size,
                                          ByteCount initial_congestion_window, bool aggressive) {
  return std::make_unique<BBR2Sender>(clock, max_datagram_size, initial_congestion_window, aggressive);
}

void BBR2Sender::OnAppLimited(ByteCount bytes_in_flight) {
  // With the window full it is the window, not the application, that holds sending back, so the
  // sampler is not told.
  if (bytes_in_flight < cwnd_) model_.sampler.OnAppLimited();
}

Time BBR2Sender::TimeUntilSend(ByteCount bytes_in_flight) {
  if (bytes_in_flight < cwnd_) return pacer_.TimeUntilSend();
  // A full window cannot be waited out by the clock; only a later event that frees window space
  // allows sending again.
  return tarvo::quic::kInfiniteTime;
}

void BBR2Sender::OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber packet_number,
                              ByteCount bytes, bool is_retransmittable) {
  if (bytes_in_flight == 0 && params_.AvoidUnnecessaryProbeRtt) OnExitQuiescence(sent_time);
  model_.OnPacketSent(sent_time, bytes_in_flight, packet_number, bytes, is_retransmittable);
  pacer_.SentPacket(sent_time, bytes);
}

void BBR2Sender::OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                                     std::span<const AckedPacketInfo> acked,
                                     std::span<const LostPacketInfo> lost) {
  CongestionEvent event;
  event.EventTime = event_time;
  event.PriorCwnd = cwnd_;
  event.PriorBytesInFlight = prior_in_flight;
  // Taken from the mode before any handler runs, since the packets reported here were handled
  // under that mode.
  event.IsProbingForBandwidth = mode_ == Mode::kStartup || (mode_ == Mode::kProbeBw && probe_bw_.IsProbing());
  model_.OnCongestionEventStart(event_time, acked, lost, &event);

  for (int run = 0; run < kMaxHandlerRuns; ++run) {
    Mode next = RunHandler(event);
    if (next == mode_) break;
    // The new mode's handler then sees the same event. If STARTUP names DRAIN and the bytes in
    // flight already fit one BDP, the sender reaches PROBE_BW within this one call.
    TransitionToMode(next, event_time);
  }

  // Pacing comes first because its first-acknowledgement case divides the window as it stood
  // before this event's growth.
  UpdatePacingRate(event.BytesAcked);
  UpdateCongestionWindow(event.BytesAcked);

  // Must follow the handlers and both updates, which still read the loss counters of the round
  // that just ended.
  if (event.EndOfRoundTrip) model_.OnNewRound();
  if (!acked.empty()) {
    // The last entry is taken as the highest number. A last acknowledged packet 100 gives a cutoff
    // of 98, while a loss-only event cuts just above its last lost packet.
    model_.sampler.RemovePacketsBelow(acked.back().packet_number - 2);
  } else if (!lost.empty()) {
    model_.sampler.RemovePacketsBelow(lost.back().packet_number + 1);
  }
  if (event.BytesInFlight == 0 && params_.AvoidUnnecessaryProbeRtt) last_quiescence_start_ = event_time;
}

Mode BBR2Sender::RunHandler(const CongestionEvent& event) {
  switch (mode_) {
    case Mode::kStartup:
      return startup_.OnCongestionEvent(event);
    case Mode::kDrain:
      return drain_.OnCongestionEvent(event);
    case Mode::kProbeBw:
      return probe_bw_.OnCongestionEvent(event);
    case Mode::kProbeRtt:
      return probe_rtt_.OnCongestionEvent(event);
  }
  return mode_;
}

void BBR2Sender::TransitionToMode(Mode mode, Time now) {
  // Runs while mode_ still names STARTUP, before the next mode sets its own gains.
  if (mode_ == Mode::kStartup) startup_.Leave();
  mode_ = mode;
  switch (mode) {
    case Mode::kDrain:
      drain_.Enter();
      break;
    case Mode::kProbeBw:
      probe_bw_.Enter(now);
      break;
    case Mode::kProbeRtt:
      probe_rtt_.Enter();
      break;
    case Mode::kStartup:
      break;
  }
}

Limits BBR2Sender::GetModeCwndLimits() const {
  switch (mode_) {
    case Mode::kStartup:
      return startup_.CwndLimits();
    case Mode::kDrain:
      return drain_.CwndLimits();
    case Mode::kProbeBw:
      return probe_bw_.CwndLimits();
    case Mode::kProbeRtt:
      return probe_rtt_.CwndLimits();
  }
  return {0, kUnbounded};
}

void BBR2Sender::OnExitQuiescence(Time now) {
  if (!last_quiescence_start_) return;
  Time start = *last_quiescence_start_;
  // Clearing the start makes each recorded idle period count at most once.
  last_quiescence_start_.reset();
  switch (mode_) {
    case Mode::kStartup:
    case Mode::kDrain:
      break;
    case Mode::kProbeBw:
      probe_bw_.OnExitQuiescence(now, start);
      break;
    case Mode::kProbeRtt:
      if (probe_rtt_.DoneAfterQuiescence(now)) TransitionToMode(Mode::kProbeBw, now);
      break;
  }
}

void BBR2Sender::UpdatePacingRate(ByteCount bytes_acked) {
  // Without an estimate the initial rate stays in force.
  if (model_.BandwidthEstimate() == 0) return;
  // True on the first event that acknowledges bytes, when the total equals this event's share. The
  // rate is then the window per min_rtt: 12,800 bytes over 50 ms is 2,048,000 bit/s.
  if (bytes_acked == model_.sampler.TotalBytesAcked()) {
    pacing_rate_ = BandwidthFromDelta(cwnd_, model_.min_rtt);
    if (params_.InitialPacingRateBytesPerSecond) {
      pacing_rate_ = std::min(pacing_rate_, *params_.InitialPacingRateBytesPerSecond * 8);
    }
    return;
  }
  Bandwidth target = ScaleBandwidth(model_.BandwidthEstimate(), model_.pacing_gain);
  if (model_.full_bandwidth_reached) {
    pacing_rate_ = target;
    return;
  }
  // Until full bandwidth is reached the rate normally only rises, so one low sample cannot slow
  // the search. The first two conditions are the exceptions that let it fall.
  if ((params_.DecreaseStartupPacingAtEndOfRound && model_.pacing_gain < params_.StartupPacingGain) ||
      (params_.BwLoModeValue != BwLoMode::kDefault && model_.loss_events_in_round > 0) ||
      target > pacing_rate_) {
    pacing_rate_ = target;
  }
}

void BBR2Sender::UpdateCongestionWindow(ByteCount bytes_acked) {
  ByteCount target = std::max(model_.Bdp(model_.BandwidthEstimate(), model_.cwnd_gain), cwnd_limits_.Lo);
  if (model_.full_bandwidth_reached) {
    ByteCount height = model_.sampler.MaxAckHeight();
    // The largest acknowledgement excess is added so that bunched acknowledgements do not starve
    // the sender. The comparison is arranged to avoid overflow when the target is near kUnbounded.
    ByteCount cap = target > kUnbounded - height ? kUnbounded : target + height;
    cwnd_ = std::min(cwnd_ + bytes_acked, cap);
  } else if (cwnd_ < target || cwnd_ < 2 * initial_cwnd_) {
    cwnd_ += bytes_acked;
  }
  Limits mode_limits = GetModeCwndLimits();
  // The upper bound is raised to the lower one when a mode's limits cross, because std::clamp
  // requires an ordered pair.
  cwnd_ = std::clamp(cwnd_, mode_limits.Lo, std::max(mode_limits.Lo, mode_limits.Hi));
  // Applied last, so the sender's own limits win: a mode asking for less than the initial window
  // still gets that window.
  cwnd_ = std::clamp(cwnd_, cwnd_limits_.Lo, cwnd_limits_.Hi);
}

void BBR2Sender::SetMaxDatagramSize(ByteCount size) {
  if (size == max_datagram_size_ || size <= 0) return;
  double r = static_cast<double>(size) / static_cast<double>(max_datagram_size_);
  // Truncation can lose a byte per change: 12,800 becomes 14,519 at 1,452-byte datagrams and
  // 12,799 on the way back to 1,280.
  cwnd_limits_.Lo = Truncate(static_cast<double>(cwnd_limits_.Lo) * r);
  cwnd_limits_.Hi = Truncate(static_cast<double>(cwnd_limits_.Hi) * r);
  cwnd_ = Truncate(static_cast<double>(cwnd_) * r);
  initial_cwnd_ = Truncate(static_cast<double>(initial_cwnd_) * r);
  if (params_.ScalePacingRateByMss) pacing_rate_ = ScaleBandwidth(pacing_rate_, r);
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace corvane::vellquic::congestion_bbr2
