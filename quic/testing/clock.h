#pragma once
// The start of a test's simulated clock: far enough from zero that a time
// computed backwards from it (an RTT sample, a loss deadline) stays positive.

#include "quic/congestion.h"

namespace tarvo::quic::testing {

inline constexpr Time kT0 = 1000 * kSecond;

}  // namespace tarvo::quic::testing
