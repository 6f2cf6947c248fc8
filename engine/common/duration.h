#pragma once
// The duration text of the configuration: one or more decimal numbers, each
// with a unit ("ns", "us"/"µs"/"μs", "ms", "s", "m", "h", "d" = 24 h), an
// optional leading sign, fractions allowed ("1.5s", "1h30m", "-2m"). Written
// back in hours, minutes and seconds, five minutes as "5m0s".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/common/error.h"

namespace corvane {

using Duration = std::chrono::nanoseconds;

Result<Duration> ParseDuration(std::string_view text);
std::string FormatDuration(Duration d);

// A positive duration as whole seconds for a setting the kernel counts in
// seconds and refuses at zero: a fraction rounds up, never down to zero.
std::chrono::seconds WholeSecondsAtLeastOne(Duration d);

}  // namespace corvane
