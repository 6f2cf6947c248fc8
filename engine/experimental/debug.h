#pragma once
// The configuration's debug options: runtime knobs (accepted; those without a
// counterpart here have no effect), a soft memory limit, and a process-wide
// HTTP listener for diagnostics that each engine creation replaces or stops.

#include <cstdint>
#include <string>

#include "engine/common/error.h"
#include "engine/option/options.h"

namespace corvane::experimental {

// Applies the part (an empty one stops a running listener). Fails only for the
// removed oom_killer switch, after everything else took effect.
Error ApplyDebugOptions(const option::DebugOptions& options);

// The soft memory limit the debug options set, in bytes; 0 when none.
uint64_t SoftMemoryLimit();

// The local address the debug listener is bound to ("" when none runs).
std::string DebugListenerAddress();

// "9 B", "2.0 kB", "4.8 MB", "14 MB": 1024-based steps, one decimal below 10.
std::string FormatBytes(uint64_t bytes);

}  // namespace corvane::experimental
