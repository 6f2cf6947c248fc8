#include "engine/vellquic/congestion_bbr2/bbr2_sender.h"

#include <algorithm>
#include <limits>

namespace corvane::vellquic::congestion_bbr2 {

namespace {

// Segment size of the probing arithmetic, whatever the datagram size.
constexpr ByteCount kFullSegment = 1300;
constexpr ByteCount kQueueingExtra = 2 * kFullSegment;
constexpr Duration kInitialRtt = 100 * tarvo::quic::kMillisecond;
constexpr int kMaxProbeUpRounds = 30;
constexpr int kMaxHandlerRuns = 4;

ByteCount Truncate(double v) {
  if (v >= static_cast<double>(kUnbounded)) return kUnbounded;
  return static_cast<ByteCount>(v);
}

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

Params DefaultParams() { return Params{}; }

std::string ModeString(int mode) {
  switch (mode) {
    case 0:
      return "STARTUP";
    case 1:
      return "DRAIN";
    case 2:
      return "PROBE_BW";
    case 3:
      return "PROBE_RTT";
  }
  return "UNKNOWN";
}

std::string CyclePhaseString(int phase) {
  switch (phase) {
    case 0:
      return "NOT_STARTED";
    case 1:
      return "DOWN";
    case 2:
      return "CRUISE";
    case 3:
      return "REFILL";
    case 4:
      return "UP";
  }
  return "UNKNOWN";
}

NetworkModel::NetworkModel(const Params* params, Duration initial_rtt)
    : sampler(params->EnableOverestimateAvoidance, params->ChooseA0PointFix,
              params->InitialMaxAckHeightFilterWindow),
      min_rtt(initial_rtt),
      min_rtt_timestamp(tarvo::quic::MonotonicNow()),
      cwnd_gain(params->StartupCwndGain),
      pacing_gain(params->StartupPacingGain),
      params_(params) {}

ByteCount NetworkModel::Bdp(Bandwidth bandwidth, double gain) const {
  Bandwidth scaled = ScaleBandwidth(bandwidth, gain);
  return BytesFromBandwidth(scaled, min_rtt);
}

ByteCount NetworkModel::InflightHiWithHeadroom() const {
  ByteCount headroom = Truncate(static_cast<double>(inflight_hi) * params_->InflightHiHeadroom);
  return headroom >= inflight_hi ? 0 : inflight_hi - headroom;
}

void NetworkModel::OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber packet_number,
                                ByteCount bytes, bool is_retransmittable) {
  min_bytes_in_flight_in_round = std::min(min_bytes_in_flight_in_round, bytes_in_flight);
  last_sent_packet_ = packet_number;
  sampler.OnPacketSent(sent_time, packet_number, bytes, bytes_in_flight, is_retransmittable);
}

void NetworkModel::OnNewRound() {
  bytes_lost_in_round = 0;
  loss_events_in_round = 0;
  max_bytes_delivered_in_round = 0;
  min_bytes_in_flight_in_round = kUnbounded;
}

void NetworkModel::RestartRoundEarly() {
  OnNewRound();
  end_of_round_trip_ = last_sent_packet_;
  rounds_with_queueing = 0;
}

void NetworkModel::AdvanceMaxBandwidthFilter() {
  if (max_bw_[1] == 0) return;
  max_bw_[0] = max_bw_[1];
  max_bw_[1] = 0;
}

void NetworkModel::OnCongestionEventStart(Time event_time, std::span<const AckedPacketInfo> acked,
                                          std::span<const LostPacketInfo> lost, CongestionEvent* event) {
  ByteCount acked_before = sampler.TotalBytesAcked();
  ByteCount lost_before = sampler.TotalBytesLost();
  event->EndOfRoundTrip = false;
  if (!acked.empty() && (!end_of_round_trip_ || acked.back().packet_number > *end_of_round_trip_)) {
    ++round_trip_count;
    end_of_round_trip_ = last_sent_packet_;
    event->EndOfRoundTrip = true;
  }
  Bandwidth upper = bandwidth_lo ? *bandwidth_lo : kInfiniteBandwidth;
  CongestionEventSample s =
      sampler.OnCongestionEvent(event_time, acked, lost, MaxBandwidth(), upper, round_trip_count);
  if (s.LastPacketSendState.IsValid) event->LastPacketSendState = s.LastPacketSendState;
  if (sampler.TotalBytesAcked() != acked_before && s.SampleMaxBandwidth != 0) {
    event->SampleMaxBandwidth = s.SampleMaxBandwidth;
    if (!s.SampleIsAppLimited || s.SampleMaxBandwidth > MaxBandwidth()) {
      max_bw_[1] = std::max(max_bw_[1], s.SampleMaxBandwidth);
    }
  }
  if (s.SampleRtt > 0) {
    event->SampleMinRtt = s.SampleRtt;
    if (s.SampleRtt < min_rtt) {
      min_rtt = s.SampleRtt;
      min_rtt_timestamp = event_time;
    }
  }
  event->BytesAcked = sampler.TotalBytesAcked() - acked_before;
  event->BytesLost = sampler.TotalBytesLost() - lost_before;
  event->BytesInFlight =
      std::max<ByteCount>(event->PriorBytesInFlight - event->BytesAcked - event->BytesLost, 0);
  if (event->BytesLost > 0) {
    bytes_lost_in_round += event->BytesLost;
    ++loss_events_in_round;
  }
  if (event->BytesAcked > 0 && event->LastPacketSendState.IsValid) {
    ByteCount delivered = sampler.TotalBytesAcked() - event->LastPacketSendState.TotalBytesAcked;
    if (delivered > 0) max_bytes_delivered_in_round = std::max(max_bytes_delivered_in_round, delivered);
  }
  min_bytes_in_flight_in_round = std::min(min_bytes_in_flight_in_round, event->BytesInFlight);
  bandwidth_latest = std::max(bandwidth_latest, s.SampleMaxBandwidth);
  inflight_latest = std::max(inflight_latest, s.SampleMaxInflight);
  AdaptLowerBounds(*event);
  if (event->EndOfRoundTrip) {
    if (s.SampleMaxBandwidth != 0) bandwidth_latest = s.SampleMaxBandwidth;
    if (s.SampleMaxInflight > 0) inflight_latest = s.SampleMaxInflight;
  }
}

void NetworkModel::AdaptLowerBounds(const CongestionEvent& event) {
  const double keep = 1 - params_->Beta;
  if (params_->BwLoModeValue == BwLoMode::kDefault) {
    if (!event.EndOfRoundTrip || event.IsProbingForBandwidth || bytes_lost_in_round <= 0) return;
    if (!bandwidth_lo) bandwidth_lo = MaxBandwidth();
    bandwidth_lo = std::max(bandwidth_latest, ScaleBandwidth(*bandwidth_lo, keep));
    if (inflight_lo == kUnbounded) inflight_lo = event.PriorCwnd;
    inflight_lo = std::max(inflight_latest, Truncate(keep * static_cast<double>(inflight_lo)));
    return;
  }
  if (event.EndOfRoundTrip && prior_bandwidth_lo) {
    bandwidth_lo = std::max(bandwidth_lo.value_or(0), ScaleBandwidth(*prior_bandwidth_lo, keep));
    prior_bandwidth_lo.reset();
  }
  if (event.BytesLost <= 0 || pacing_gain < 1) return;
  if (!bandwidth_lo) bandwidth_lo = MaxBandwidth();
  if (!prior_bandwidth_lo) prior_bandwidth_lo = bandwidth_lo;
  switch (params_->BwLoModeValue) {
    case BwLoMode::kMinRttReduction: {
      Bandwidth cut = BandwidthFromDelta(event.BytesLost, min_rtt);
      bandwidth_lo = *bandwidth_lo > cut ? *bandwidth_lo - cut : 0;
      break;
    }
    case BwLoMode::kInflightReduction:
    case BwLoMode::kCwndReduction: {
      ByteCount e = params_->BwLoModeValue == BwLoMode::kInflightReduction
                        ? std::max(Bdp(), event.PriorBytesInFlight)
                        : event.PriorCwnd;
      double f = e > 0 ? static_cast<double>(e - event.BytesLost) / static_cast<double>(e) : 0;
      bandwidth_lo = ScaleBandwidth(*bandwidth_lo, std::max(f, 0.0));
      break;
    }
    case BwLoMode::kDefault:
      break;
  }
  Bandwidth latest = event.SampleMaxBandwidth.value_or(bandwidth_latest);
  if (pacing_gain > params_->FullBwThreshold) {
    bandwidth_lo = std::max(*bandwidth_lo, ScaleBandwidth(latest, params_->FullBwThreshold / pacing_gain));
  } else {
    bandwidth_lo = std::max(*bandwidth_lo, latest);
  }
}

bool NetworkModel::HasBandwidthGrowth(const CongestionEvent& event) {
  Bandwidth threshold = ScaleBandwidth(full_bandwidth_baseline, params_->FullBwThreshold);
  if (MaxBandwidth() >= threshold) {
    full_bandwidth_baseline = MaxBandwidth();
    rounds_without_bandwidth_growth = 0;
    return true;
  }
  const SendTimeState& state = event.LastPacketSendState;
  if (!state.IsValid) return false;
  if (!(params_->IgnoreAppLimitedForNoBandwidthGrowth && state.IsAppLimited))
    ++rounds_without_bandwidth_growth;
  if (rounds_without_bandwidth_growth >= params_->StartupFullBwRounds && !state.IsAppLimited) {
    full_bandwidth_reached = true;
  }
  return false;
}

void NetworkModel::CheckPersistentQueue(double gain) {
  ByteCount target = std::max(Bdp(MaxBandwidth(), gain), Bdp() + kQueueingExtra);
  if (min_bytes_in_flight_in_round < target) {
    rounds_with_queueing = 0;
    return;
  }
  ++rounds_with_queueing;
  if (params_->MaxStartupQueueRounds > 0 && rounds_with_queueing >= params_->MaxStartupQueueRounds) {
    full_bandwidth_reached = true;
  }
}

bool NetworkModel::IsInflightTooHigh(const CongestionEvent& event, int max_loss_events) const {
  const SendTimeState& state = event.LastPacketSendState;
  if (!state.IsValid || loss_events_in_round < max_loss_events) return false;
  if (state.BytesInFlight <= 0 || bytes_lost_in_round <= 0) return false;
  return bytes_lost_in_round > Truncate(static_cast<double>(state.BytesInFlight) * params_->LossThreshold);
}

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
      pacer_(max_datagram_size, [this] { return pacing_rate_; }) {}

std::unique_ptr<BBR2Sender> NewBBR2Sender(const Clock* clock, ByteCount max_datagram_size,
                                          ByteCount initial_congestion_window, bool aggressive) {
  return std::make_unique<BBR2Sender>(clock, max_datagram_size, initial_congestion_window, aggressive);
}

void BBR2Sender::OnAppLimited(ByteCount bytes_in_flight) {
  if (bytes_in_flight < cwnd_) model_.sampler.OnAppLimited();
}

Time BBR2Sender::TimeUntilSend(ByteCount bytes_in_flight) {
  if (bytes_in_flight < cwnd_) return pacer_.TimeUntilSend();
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
  event.IsProbingForBandwidth =
      mode_ == Mode::kStartup ||
      (mode_ == Mode::kProbeBw && (cycle_.Phase == CyclePhase::kRefill || cycle_.Phase == CyclePhase::kUp));
  model_.OnCongestionEventStart(event_time, acked, lost, &event);

  for (int run = 0; run < kMaxHandlerRuns; ++run) {
    Mode next = RunHandler(event);
    if (next == mode_) break;
    TransitionToMode(next, event_time);
  }

  UpdatePacingRate(event.BytesAcked);
  UpdateCongestionWindow(event.BytesAcked);

  if (event.EndOfRoundTrip) model_.OnNewRound();
  if (!acked.empty()) {
    model_.sampler.RemovePacketsBelow(acked.back().packet_number - 2);
  } else if (!lost.empty()) {
    model_.sampler.RemovePacketsBelow(lost.back().packet_number + 1);
  }
  if (event.BytesInFlight == 0 && params_.AvoidUnnecessaryProbeRtt) last_quiescence_start_ = event_time;
}

Mode BBR2Sender::RunHandler(const CongestionEvent& event) {
  switch (mode_) {
    case Mode::kStartup:
      return StartupHandler(event);
    case Mode::kDrain:
      return DrainHandler(event);
    case Mode::kProbeBw:
      return ProbeBwHandler(event);
    case Mode::kProbeRtt:
      return ProbeRttHandler(event);
  }
  return mode_;
}

void BBR2Sender::TransitionToMode(Mode mode, Time now) {
  if (mode_ == Mode::kStartup) model_.bandwidth_lo.reset();
  mode_ = mode;
  switch (mode) {
    case Mode::kDrain:
      model_.pacing_gain = params_.DrainPacingGain;
      model_.cwnd_gain = params_.DrainCwndGain;
      break;
    case Mode::kProbeBw:
      EnterProbeBw(now);
      break;
    case Mode::kProbeRtt:
      probe_rtt_exit_time_.reset();
      model_.pacing_gain = params_.ProbeRttPacingGain;
      model_.cwnd_gain = params_.ProbeRttCwndGain;
      break;
    case Mode::kStartup:
      break;
  }
}

Limits BBR2Sender::GetModeCwndLimits() const {
  switch (mode_) {
    case Mode::kStartup:
    case Mode::kDrain:
      return {0, model_.inflight_lo};
    case Mode::kProbeBw:
      if (cycle_.Phase == CyclePhase::kCruise) {
        return {0, std::min(model_.inflight_lo, model_.InflightHiWithHeadroom())};
      }
      if (cycle_.Phase == CyclePhase::kUp && params_.ProbeUpIgnoreInflightHi) return {0, model_.inflight_lo};
      return {0, std::min(model_.inflight_lo, model_.inflight_hi)};
    case Mode::kProbeRtt:
      return {0, std::min({model_.inflight_lo, model_.InflightHiWithHeadroom(),
                           model_.Bdp(model_.MaxBandwidth(), params_.ProbeRttInflightTargetBdpFraction)})};
  }
  return {0, kUnbounded};
}

Mode BBR2Sender::StartupHandler(const CongestionEvent& event) {
  if (model_.full_bandwidth_reached) return Mode::kDrain;
  if (!event.EndOfRoundTrip) return Mode::kStartup;
  bool growth = model_.HasBandwidthGrowth(event);
  if (params_.MaxStartupQueueRounds > 0 && !growth) model_.CheckPersistentQueue(1.75);
  const SendTimeState& state = event.LastPacketSendState;
  if (!state.IsAppLimited && !growth && !model_.full_bandwidth_reached) {
    if (state.IsValid && model_.loss_events_in_round >= params_.StartupFullLossCount &&
        state.BytesInFlight > 0 && model_.bytes_lost_in_round > 0 &&
        model_.bytes_lost_in_round >
            Truncate(static_cast<double>(state.BytesInFlight) * params_.LossThreshold)) {
      model_.inflight_hi = model_.Bdp();
      if (params_.StartupLossExitUseMaxDeliveredForInflightHi) {
        model_.inflight_hi = std::max(model_.inflight_hi, model_.max_bytes_delivered_in_round);
      }
      model_.full_bandwidth_reached = true;
    }
  }
  return model_.full_bandwidth_reached ? Mode::kDrain : Mode::kStartup;
}

Mode BBR2Sender::DrainHandler(const CongestionEvent& event) {
  model_.pacing_gain = params_.DrainPacingGain;
  model_.cwnd_gain = params_.DrainCwndGain;
  return model_.Bdp() >= event.BytesInFlight ? Mode::kProbeBw : Mode::kDrain;
}

void BBR2Sender::EnterProbeBw(Time now) {
  cycle_.StartTime = now;
  switch (cycle_.Phase) {
    case CyclePhase::kNotStarted:
      EnterDown(false, false, now);
      break;
    case CyclePhase::kCruise:
      EnterCruise(now);
      break;
    case CyclePhase::kRefill:
      EnterRefill(cycle_.ProbeUpRounds, now);
      break;
    case CyclePhase::kDown:
    case CyclePhase::kUp:
      break;
  }
}

void BBR2Sender::EnterDown(bool probed_too_high, bool stopped_risky_probe, Time now) {
  cycle_.LastCycleProbedTooHigh = probed_too_high;
  cycle_.LastCycleStoppedRiskyProbe = stopped_risky_probe;
  cycle_.Phase = CyclePhase::kDown;
  cycle_.StartTime = now;
  cycle_.PhaseStartTime = now;
  cycle_.RoundsInPhase = 0;
  if (params_.BwLoModeValue != BwLoMode::kDefault) model_.bandwidth_lo.reset();
  cycle_.RoundsSinceProbe = 0;
  cycle_.ProbeWaitTime = params_.ProbeBwProbeBaseDuration + 500'000;
  cycle_.ProbeUpBytes.reset();
  cycle_.hasAdvancedMaxBw = false;
  model_.RestartRoundEarly();
}

void BBR2Sender::EnterCruise(Time now) {
  if (cycle_.Phase == CyclePhase::kDown && !cycle_.hasAdvancedMaxBw) {
    model_.AdvanceMaxBandwidthFilter();
    cycle_.hasAdvancedMaxBw = true;
  }
  if (model_.inflight_lo != kUnbounded) model_.inflight_lo = std::min(model_.inflight_lo, model_.inflight_hi);
  cycle_.Phase = CyclePhase::kCruise;
  cycle_.PhaseStartTime = now;
  cycle_.RoundsInPhase = 0;
  cycle_.IsSampleFromProbing = false;
}

void BBR2Sender::EnterRefill(int probe_up_rounds, Time now) {
  if (cycle_.Phase == CyclePhase::kDown && !cycle_.hasAdvancedMaxBw) {
    model_.AdvanceMaxBandwidthFilter();
    cycle_.hasAdvancedMaxBw = true;
  }
  cycle_.Phase = CyclePhase::kRefill;
  cycle_.PhaseStartTime = now;
  cycle_.RoundsInPhase = 0;
  cycle_.IsSampleFromProbing = false;
  cycle_.LastCycleStoppedRiskyProbe = false;
  model_.bandwidth_lo.reset();
  model_.inflight_lo = kUnbounded;
  cycle_.ProbeUpRounds = probe_up_rounds;
  cycle_.ProbeUpAcked = 0;
  model_.RestartRoundEarly();
}

void BBR2Sender::EnterUp(Time now, ByteCount cwnd) {
  cycle_.Phase = CyclePhase::kUp;
  cycle_.PhaseStartTime = now;
  cycle_.RoundsInPhase = 0;
  cycle_.IsSampleFromProbing = true;
  RaiseSlope(cwnd);
  model_.RestartRoundEarly();
}

void BBR2Sender::RaiseSlope(ByteCount cwnd) {
  int n = cycle_.ProbeUpRounds;
  if (n < kMaxProbeUpRounds) cycle_.ProbeUpRounds = n + 1;
  cycle_.ProbeUpBytes = std::max<ByteCount>(cwnd >> n, kFullSegment);
}

int BBR2Sender::MaybeAdaptUpperBounds(const CongestionEvent& event) {
  const SendTimeState& state = event.LastPacketSendState;
  if (!state.IsValid) return 0;
  ByteCount inflight_at_send = state.BytesInFlight;
  if (params_.UseBytesDeliveredForInflightHi) {
    inflight_at_send = model_.sampler.TotalBytesAcked() - state.TotalBytesAcked;
  }
  if (cycle_.IsSampleFromProbing) {
    if (model_.IsInflightTooHigh(event, params_.ProbeBwFullLossCount)) {
      cycle_.IsSampleFromProbing = false;
      if (!state.IsAppLimited || params_.MaxProbeUpQueueRounds > 0) {
        model_.inflight_hi = std::max(
            inflight_at_send, Truncate((1 - params_.Beta) * static_cast<double>(TargetBytesInflight())));
        if (params_.LimitInflightHiByMaxDelivered) {
          model_.inflight_hi = std::max(model_.inflight_hi, model_.max_bytes_delivered_in_round);
        }
      }
      return 2;
    }
    return 3;
  }
  if (model_.inflight_hi == kUnbounded) return 1;
  model_.inflight_hi = std::max(model_.inflight_hi, inflight_at_send);
  return 3;
}

bool BBR2Sender::IsTimeToProbe(const CongestionEvent& event) const {
  if (event.EventTime - cycle_.StartTime > cycle_.ProbeWaitTime) return true;
  if (params_.EnableRenoCoexistence) {
    std::int64_t rounds = params_.ProbeBwProbeMaxRounds;
    if (params_.ProbeBwProbeRenoGain > 0) {
      rounds = std::min<std::int64_t>(
          rounds, Truncate(static_cast<double>(TargetBytesInflight()) * params_.ProbeBwProbeRenoGain /
                           static_cast<double>(kFullSegment)));
    }
    if (cycle_.RoundsSinceProbe >= rounds) return true;
  }
  return false;
}

void BBR2Sender::UpdateDown(const CongestionEvent& event) {
  if (cycle_.RoundsInPhase == 1 && event.EndOfRoundTrip) {
    cycle_.IsSampleFromProbing = false;
    if (!event.LastPacketSendState.IsAppLimited) {
      model_.AdvanceMaxBandwidthFilter();
      cycle_.hasAdvancedMaxBw = true;
    }
    if (cycle_.LastCycleStoppedRiskyProbe && !cycle_.LastCycleProbedTooHigh) {
      EnterRefill(0, event.EventTime);
      return;
    }
  }
  MaybeAdaptUpperBounds(event);
  if (IsTimeToProbe(event)) {
    EnterRefill(0, event.EventTime);
    return;
  }
  bool min_rtt_passed =
      !params_.DisableProbeDownEarlyExit && event.EventTime - cycle_.PhaseStartTime > model_.min_rtt;
  if (min_rtt_passed ||
      (event.BytesInFlight <= model_.InflightHiWithHeadroom() && event.BytesInFlight < model_.Bdp())) {
    EnterCruise(event.EventTime);
  }
}

void BBR2Sender::ProbeInflightHighUpward(const CongestionEvent& event) {
  if (params_.ProbeUpIgnoreInflightHi) return;
  if (event.PriorBytesInFlight < event.PriorCwnd) return;
  if (event.PriorCwnd < model_.inflight_hi) return;
  cycle_.ProbeUpAcked += event.BytesAcked;
  if (cycle_.ProbeUpBytes && *cycle_.ProbeUpBytes > 0 && cycle_.ProbeUpAcked >= *cycle_.ProbeUpBytes) {
    ByteCount d = cycle_.ProbeUpAcked / *cycle_.ProbeUpBytes;
    cycle_.ProbeUpAcked -= d * *cycle_.ProbeUpBytes;
    ByteCount grown = 0;
    if (!__builtin_add_overflow(model_.inflight_hi, d * kFullSegment, &grown)) model_.inflight_hi = grown;
  }
  if (event.EndOfRoundTrip) RaiseSlope(event.PriorCwnd);
}

void BBR2Sender::UpdateUp(const CongestionEvent& event) {
  if (MaybeAdaptUpperBounds(event) == 2) {
    EnterDown(true, false, event.EventTime);
    return;
  }
  ProbeInflightHighUpward(event);
  bool risky = cycle_.LastCycleProbedTooHigh && event.PriorBytesInFlight >= model_.inflight_hi;
  bool queuing = false;
  if (!risky && cycle_.RoundsInPhase >= 1) {
    if (params_.MaxProbeUpQueueRounds > 0) {
      if (event.EndOfRoundTrip) {
        model_.CheckPersistentQueue(params_.FullBwThreshold);
        queuing = model_.rounds_with_queueing >= params_.MaxProbeUpQueueRounds;
      }
    } else {
      ByteCount threshold =
          Truncate(static_cast<double>(model_.Bdp()) * params_.FullBwThreshold) + kQueueingExtra;
      if (params_.AddAckHeightToQueueingThreshold) threshold += model_.sampler.MaxAckHeight();
      queuing = event.BytesInFlight >= threshold;
    }
  }
  if (risky || queuing) EnterDown(false, risky, event.EventTime);
}

Mode BBR2Sender::ProbeBwHandler(const CongestionEvent& event) {
  if (event.EndOfRoundTrip) {
    if (event.EventTime != cycle_.StartTime) ++cycle_.RoundsSinceProbe;
    if (event.EventTime != cycle_.PhaseStartTime) ++cycle_.RoundsInPhase;
  }
  switch (cycle_.Phase) {
    case CyclePhase::kNotStarted:
      EnterDown(false, false, event.EventTime);
      break;
    case CyclePhase::kDown:
      UpdateDown(event);
      if (cycle_.Phase != CyclePhase::kDown && event.SampleMinRtt &&
          event.EventTime - model_.min_rtt_timestamp >= params_.ProbeRttPeriod) {
        model_.min_rtt = *event.SampleMinRtt;
        model_.min_rtt_timestamp = event.EventTime;
        return Mode::kProbeRtt;
      }
      break;
    case CyclePhase::kCruise:
      MaybeAdaptUpperBounds(event);
      if (IsTimeToProbe(event)) EnterRefill(0, event.EventTime);
      break;
    case CyclePhase::kRefill:
      MaybeAdaptUpperBounds(event);
      if (cycle_.RoundsInPhase > 0 && event.EndOfRoundTrip) EnterUp(event.EventTime, event.PriorCwnd);
      break;
    case CyclePhase::kUp:
      UpdateUp(event);
      break;
  }
  switch (cycle_.Phase) {
    case CyclePhase::kDown:
      model_.pacing_gain = params_.ProbeBwProbeDownPacingGain;
      break;
    case CyclePhase::kUp:
      model_.pacing_gain = params_.ProbeBwProbeUpPacingGain;
      break;
    default:
      model_.pacing_gain = params_.ProbeBwDefaultPacingGain;
  }
  model_.cwnd_gain = cycle_.Phase == CyclePhase::kUp ? params_.ProbeBwUpCwndGain : params_.ProbeBwCwndGain;
  return Mode::kProbeBw;
}

Mode BBR2Sender::ProbeRttHandler(const CongestionEvent& event) {
  if (!probe_rtt_exit_time_) {
    if (model_.Bdp(model_.MaxBandwidth(), params_.ProbeRttInflightTargetBdpFraction) >= event.BytesInFlight) {
      probe_rtt_exit_time_ = event.EventTime + params_.ProbeRttDuration;
    }
    return Mode::kProbeRtt;
  }
  return event.EventTime > *probe_rtt_exit_time_ ? Mode::kProbeBw : Mode::kProbeRtt;
}

void BBR2Sender::OnExitQuiescence(Time now) {
  if (!last_quiescence_start_) return;
  Time start = *last_quiescence_start_;
  last_quiescence_start_.reset();
  switch (mode_) {
    case Mode::kStartup:
    case Mode::kDrain:
      break;
    case Mode::kProbeBw:
      model_.min_rtt_timestamp += now - start;
      break;
    case Mode::kProbeRtt:
      if (probe_rtt_exit_time_ && now <= *probe_rtt_exit_time_) break;
      TransitionToMode(Mode::kProbeBw, now);
      break;
  }
}

ByteCount BBR2Sender::TargetBytesInflight() const {
  return std::min(model_.Bdp(model_.BandwidthEstimate()), cwnd_);
}

void BBR2Sender::UpdatePacingRate(ByteCount bytes_acked) {
  if (model_.BandwidthEstimate() == 0) return;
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
    ByteCount cap = target > kUnbounded - height ? kUnbounded : target + height;
    cwnd_ = std::min(cwnd_ + bytes_acked, cap);
  } else if (cwnd_ < target || cwnd_ < 2 * initial_cwnd_) {
    cwnd_ += bytes_acked;
  }
  Limits mode_limits = GetModeCwndLimits();
  cwnd_ = std::clamp(cwnd_, mode_limits.Lo, std::max(mode_limits.Lo, mode_limits.Hi));
  cwnd_ = std::clamp(cwnd_, cwnd_limits_.Lo, cwnd_limits_.Hi);
}

void BBR2Sender::SetMaxDatagramSize(ByteCount size) {
  if (size == max_datagram_size_ || size <= 0) return;
  double r = static_cast<double>(size) / static_cast<double>(max_datagram_size_);
  cwnd_limits_.Lo = Truncate(static_cast<double>(cwnd_limits_.Lo) * r);
  cwnd_limits_.Hi = Truncate(static_cast<double>(cwnd_limits_.Hi) * r);
  cwnd_ = Truncate(static_cast<double>(cwnd_) * r);
  initial_cwnd_ = Truncate(static_cast<double>(initial_cwnd_) * r);
  if (params_.ScalePacingRateByMss) pacing_rate_ = ScaleBandwidth(pacing_rate_, r);
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace corvane::vellquic::congestion_bbr2
