#pragma once
// Server port lists: "start:end" ranges, either side optional.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/common/error.h"

namespace corvane::vellquic::hysteria {

// Every port of each range, in the order given, duplicates kept; an empty
// start is 0, an empty end 65535, and a range whose start is above its end
// adds nothing. An entry without ":" or with a side that is not a 16-bit
// decimal fails with "bad port range: " and the entry.
Result<std::vector<uint16_t>> ParsePorts(const std::vector<std::string>& entries);

}  // namespace corvane::vellquic::hysteria
