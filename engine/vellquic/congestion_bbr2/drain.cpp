/*
 * Reapplies DRAIN's gains on each event, then picks the next mode; equality already ends DRAIN.
 */
#include "engine/vellquic/congestion_bbr2/drain.h"

namespace corvane::vellquic::congestion_bbr2 {

Mode DrainMode::OnCongestionEvent(const CongestionEvent& event) {
  SetGains();
  return model_->Bdp() >= event.BytesInFlight ? Mode::kProbeBw : Mode::kDrain;
}

}  // namespace corvane::vellquic::congestion_bbr2
