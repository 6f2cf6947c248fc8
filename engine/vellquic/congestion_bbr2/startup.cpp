/*
 * Checks at each round end whether STARTUP should stop, and passes the verdict on through the
 * model's full_bandwidth_reached flag, which moves the sender to DRAIN.
 */
#include "engine/vellquic/congestion_bbr2/startup.h"

namespace corvane::vellquic::congestion_bbr2 {

Mode StartupMode::OnCongestionEvent(const CongestionEvent& event) {
  if (model_->full_bandwidth_reached) return Mode::kDrain;
  if (!event.EndOfRoundTrip) return Mode::kStartup;
  bool growth = model_->HasBandwidthGrowth(event);
  if (params_->MaxStartupQueueRounds > 0 && !growth) model_->CheckPersistentQueue(1.75);
  const SendTimeState& state = event.LastPacketSendState;
  if (!state.is_app_limited && !growth && !model_->full_bandwidth_reached) {
    // All of these must hold before loss ends STARTUP. With 100000 bytes in flight at send time
    // and a LossThreshold of 0.02, the round must lose more than 2000 bytes; exactly 2000 is not
    // enough.
    if (state.is_valid && model_->loss_events_in_round >= params_->StartupFullLossCount &&
        state.bytes_in_flight > 0 && model_->bytes_lost_in_round > 0 &&
        model_->bytes_lost_in_round >
            Truncate(static_cast<double>(state.bytes_in_flight) * params_->LossThreshold)) {
      model_->inflight_hi = model_->Bdp();
      if (params_->StartupLossExitUseMaxDeliveredForInflightHi) {
        model_->inflight_hi = std::max(model_->inflight_hi, model_->max_bytes_delivered_in_round);
      }
      model_->full_bandwidth_reached = true;
    }
  }
  return model_->full_bandwidth_reached ? Mode::kDrain : Mode::kStartup;
}

}  // namespace corvane::vellquic::congestion_bbr2
