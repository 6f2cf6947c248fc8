/*
 * Turns sent, acknowledged and lost packets into the path estimates that the modes and the sender
 * share: bandwidth, minimum round trip, bounds on bytes in flight, and counters per round.
 * OnCongestionEventStart does the main work, detecting the round's end, taking samples and then
 * adapting the lower bounds. The counters keep accumulating until OnNewRound, which therefore has
 * to come after everything that reads them. The growth, queue and loss checks at the end judge
 * those counters for the modes.
 */
#include "engine/vellquic/congestion_bbr2/network_model.h"

namespace corvane::vellquic::congestion_bbr2 {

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

NetworkModel::NetworkModel(const Params* params, Duration initial_rtt)
    : sampler(params->EnableOverestimateAvoidance, params->ChooseA0PointFix,
              params->InitialMaxAckHeightFilterWindow),
      min_rtt(initial_rtt),
      min_rtt_timestamp(tarvo::quic::MonotonicNow()),
      cwnd_gain(params->StartupCwndGain),
      pacing_gain(params->StartupPacingGain),
      params_(params) {}

// The gain scales the bandwidth, not the time: 20 Mbit/s with gain 2 and a min_rtt of 40 ms gives
// 200,000 bytes.
ByteCount NetworkModel::Bdp(Bandwidth bandwidth, double gain) const {
  Bandwidth scaled = ScaleBandwidth(bandwidth, gain);
  return BytesFromBandwidth(scaled, min_rtt);
}

ByteCount NetworkModel::InflightHiWithHeadroom() const {
  ByteCount headroom = Truncate(static_cast<double>(inflight_hi) * params_->InflightHiHeadroom);
  // An upper bound of 200,000 with a headroom share of 0.15 leaves 170,000. The result never goes
  // below zero.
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
  // Starts at the largest value so that the first minimum taken in the new round replaces it.
  min_bytes_in_flight_in_round = kUnbounded;
}

void NetworkModel::RestartRoundEarly() {
  OnNewRound();
  // The round now ends only when a packet sent after this call is acknowledged. The round count
  // itself is not advanced.
  end_of_round_trip_ = last_sent_packet_;
  rounds_with_queueing = 0;
}

void NetworkModel::AdvanceMaxBandwidthFilter() {
  // An empty current slot would push out the old maximum and leave no estimate, so the filter then
  // stays as it is.
  if (max_bw_[1] == 0) return;
  max_bw_[0] = max_bw_[1];
  max_bw_[1] = 0;
}

void NetworkModel::OnCongestionEventStart(Time event_time, std::span<const AckedPacketInfo> acked,
                                          std::span<const LostPacketInfo> lost, CongestionEvent* event) {
  ByteCount acked_before = sampler.TotalBytesAcked();
  ByteCount lost_before = sampler.TotalBytesLost();
  event->EndOfRoundTrip = false;
  // Relies on the last entry having the highest number. If packet 19 was the last sent when a
  // round began, that round ends with the first acknowledgement above 19.
  if (!acked.empty() && (!end_of_round_trip_ || acked.back().packet_number > *end_of_round_trip_)) {
    ++round_trip_count;
    end_of_round_trip_ = last_sent_packet_;
    event->EndOfRoundTrip = true;
  }
  Bandwidth upper = bandwidth_lo ? *bandwidth_lo : kInfiniteBandwidth;
  CongestionEventSample s =
      sampler.OnCongestionEvent(event_time, acked, lost, MaxBandwidth(), upper, round_trip_count);
  if (s.LastPacketSendState.is_valid) event->LastPacketSendState = s.LastPacketSendState;
  if (sampler.TotalBytesAcked() != acked_before && s.SampleMaxBandwidth != 0) {
    event->SampleMaxBandwidth = s.SampleMaxBandwidth;
    // A sample limited by the application may understate the path, so it counts only when it beats
    // the known maximum.
    if (!s.SampleIsAppLimited || s.SampleMaxBandwidth > MaxBandwidth()) {
      max_bw_[1] = std::max(max_bw_[1], s.SampleMaxBandwidth);
    }
  }
  if (s.SampleRtt > 0) {
    event->SampleMinRtt = s.SampleRtt;
    // An equal sample does not renew the timestamp.
    if (s.SampleRtt < min_rtt) {
      min_rtt = s.SampleRtt;
      min_rtt_timestamp = event_time;
    }
  }
  event->BytesAcked = sampler.TotalBytesAcked() - acked_before;
  event->BytesLost = sampler.TotalBytesLost() - lost_before;
  // Held at zero in case the caller's prior count is smaller than the bytes acknowledged and lost.
  event->BytesInFlight =
      std::max<ByteCount>(event->PriorBytesInFlight - event->BytesAcked - event->BytesLost, 0);
  if (event->BytesLost > 0) {
    bytes_lost_in_round += event->BytesLost;
    ++loss_events_in_round;
  }
  if (event->BytesAcked > 0 && event->LastPacketSendState.is_valid) {
    // Bytes delivered since the most recent packet with a valid send state was sent.
    ByteCount delivered = sampler.TotalBytesAcked() - event->LastPacketSendState.total_bytes_acked;
    if (delivered > 0) max_bytes_delivered_in_round = std::max(max_bytes_delivered_in_round, delivered);
  }
  min_bytes_in_flight_in_round = std::min(min_bytes_in_flight_in_round, event->BytesInFlight);
  bandwidth_latest = std::max(bandwidth_latest, s.SampleMaxBandwidth);
  inflight_latest = std::max(inflight_latest, s.SampleMaxInflight);
  // Has to run before the latest values are restarted below, as it uses the maxima gathered over
  // the whole round.
  AdaptLowerBounds(*event);
  if (event->EndOfRoundTrip) {
    if (s.SampleMaxBandwidth != 0) bandwidth_latest = s.SampleMaxBandwidth;
    if (s.SampleMaxInflight > 0) inflight_latest = s.SampleMaxInflight;
  }
}

void NetworkModel::AdaptLowerBounds(const CongestionEvent& event) {
  const double keep = 1 - params_->Beta;
  if (params_->BwLoModeValue == BwLoMode::kDefault) {
    // The default mode cuts at most once per round, at its end, and only if the round lost bytes
    // outside of probing.
    if (!event.EndOfRoundTrip || event.IsProbingForBandwidth || bytes_lost_in_round <= 0) return;
    if (!bandwidth_lo) bandwidth_lo = MaxBandwidth();
    // The cut never goes below the latest measured bandwidth. With a Beta of 0.3, a bound of 10
    // Mbit/s becomes 7 unless the measurement is higher.
    bandwidth_lo = std::max(bandwidth_latest, ScaleBandwidth(*bandwidth_lo, keep));
    if (inflight_lo == kUnbounded) inflight_lo = event.PriorCwnd;
    inflight_lo = std::max(inflight_latest, Truncate(keep * static_cast<double>(inflight_lo)));
    return;
  }
  if (event.EndOfRoundTrip && prior_bandwidth_lo) {
    // However many losses the round had, the bound returns to at least 1 - Beta of its value
    // before the first of them.
    bandwidth_lo = std::max(bandwidth_lo.value_or(0), ScaleBandwidth(*prior_bandwidth_lo, keep));
    prior_bandwidth_lo.reset();
  }
  if (event.BytesLost <= 0 || pacing_gain < 1) return;
  if (!bandwidth_lo) bandwidth_lo = MaxBandwidth();
  // Saved on the first cut only; later losses in the round must not overwrite the starting value.
  if (!prior_bandwidth_lo) prior_bandwidth_lo = bandwidth_lo;
  switch (params_->BwLoModeValue) {
    case BwLoMode::kMinRttReduction: {
      // Takes off the lost bytes as a rate: 2,000 bytes over 50 ms is 320,000 bit/s. The result
      // stops at zero.
      Bandwidth cut = BandwidthFromDelta(event.BytesLost, min_rtt);
      bandwidth_lo = *bandwidth_lo > cut ? *bandwidth_lo - cut : 0;
      break;
    }
    case BwLoMode::kInflightReduction:
    case BwLoMode::kCwndReduction: {
      ByteCount e = params_->BwLoModeValue == BwLoMode::kInflightReduction
                        ? std::max(Bdp(), event.PriorBytesInFlight)
                        : event.PriorCwnd;
      // Losing 2,000 of 10,000 bytes gives 0.8. A loss larger than the base would turn negative
      // and is held at zero below.
      double f = e > 0 ? static_cast<double>(e - event.BytesLost) / static_cast<double>(e) : 0;
      bandwidth_lo = ScaleBandwidth(*bandwidth_lo, std::max(f, 0.0));
      break;
    }
    case BwLoMode::kDefault:
      break;
  }
  Bandwidth latest = event.SampleMaxBandwidth.value_or(bandwidth_latest);
  // A high pacing gain sends faster than the path is known to deliver, so the floor shrinks with
  // it: at 2.773 and a threshold of 1.25 it is about 0.45 of the sample.
  if (pacing_gain > params_->FullBwThreshold) {
    bandwidth_lo = std::max(*bandwidth_lo, ScaleBandwidth(latest, params_->FullBwThreshold / pacing_gain));
  } else {
    bandwidth_lo = std::max(*bandwidth_lo, latest);
  }
}

bool NetworkModel::HasBandwidthGrowth(const CongestionEvent& event) {
  // With a threshold of 1.25, a baseline of 8 Mbit/s needs 10 Mbit/s to count as growth, and the
  // maximum then becomes the new baseline.
  Bandwidth threshold = ScaleBandwidth(full_bandwidth_baseline, params_->FullBwThreshold);
  if (MaxBandwidth() >= threshold) {
    full_bandwidth_baseline = MaxBandwidth();
    rounds_without_bandwidth_growth = 0;
    return true;
  }
  const SendTimeState& state = event.LastPacketSendState;
  if (!state.is_valid) return false;
  if (!(params_->IgnoreAppLimitedForNoBandwidthGrowth && state.is_app_limited))
    ++rounds_without_bandwidth_growth;
  // Even with enough flat rounds, a last packet sent while application-limited cannot declare the
  // bandwidth full.
  if (rounds_without_bandwidth_growth >= params_->StartupFullBwRounds && !state.is_app_limited) {
    full_bandwidth_reached = true;
  }
  return false;
}

void NetworkModel::CheckPersistentQueue(double gain) {
  ByteCount target = std::max(Bdp(MaxBandwidth(), gain), Bdp() + kQueueingExtra);
  // The round's lowest point is compared, so a single dip below the target shows that the queue
  // drained and restarts the count.
  if (min_bytes_in_flight_in_round < target) {
    rounds_with_queueing = 0;
    return;
  }
  ++rounds_with_queueing;
  // A limit of zero switches this exit off, though the rounds are still counted.
  if (params_->MaxStartupQueueRounds > 0 && rounds_with_queueing >= params_->MaxStartupQueueRounds) {
    full_bandwidth_reached = true;
  }
}

bool NetworkModel::IsInflightTooHigh(const CongestionEvent& event, int max_loss_events) const {
  const SendTimeState& state = event.LastPacketSendState;
  if (!state.is_valid || loss_events_in_round < max_loss_events) return false;
  if (state.bytes_in_flight <= 0 || bytes_lost_in_round <= 0) return false;
  // Measured against the bytes in flight when the acknowledged packet was sent. At a threshold of
  // 0.02 and 100,000 in flight, 2,000 lost bytes are still accepted and 2,001 are too many.
  return bytes_lost_in_round > Truncate(static_cast<double>(state.bytes_in_flight) * params_->LossThreshold);
}

}  // namespace corvane::vellquic::congestion_bbr2
