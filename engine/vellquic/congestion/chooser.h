// Congestion senders chosen by name, as the QUIC protocols configure them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "quic/congestion.h"

namespace corvane::vellquic::congestion {

using tarvo::quic::ByteCount;
using tarvo::quic::Clock;
using tarvo::quic::CongestionControl;

// TUIC's "congestion_control" option: "bbr", "cubic" (also the empty name)
// and "new_reno". Returns the stored name ("" becomes "cubic") or
// "unknown congestion control algorithm: <name>".
Result<std::string> CheckTuicCongestionControl(std::string_view name);

// The sender for a checked TUIC name, with datagram size S, an initial window
// of 32 * S and a maximum of 20,000 * S.
Result<std::unique_ptr<CongestionControl>> NewTuicCongestionControl(std::string_view name, const Clock* clock,
                                                                    ByteCount initial_packet_size);

// The QUIC inbound's "quic_congestion_control": "bbr" or "" (default BBR),
// "cubic", "reno", "bbr2", "bbr2_variant", "bbr_standard"; any other name
// fails with "unknown quic congestion control: <name>".
Result<std::unique_ptr<CongestionControl>> NewQuicCongestionControl(std::string_view name, const Clock* clock,
                                                                    ByteCount initial_packet_size);

// The transport's default sender: CUBIC with the sizes above.
std::unique_ptr<CongestionControl> NewDefaultCongestionControl(const Clock* clock,
                                                               ByteCount initial_packet_size);

}  // namespace corvane::vellquic::congestion
