#pragma once
// Log levels: a smaller number is more severe.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/common/error.h"

namespace corvane::log {

inline constexpr uint8_t LevelPanic = 0;
inline constexpr uint8_t LevelFatal = 1;
inline constexpr uint8_t LevelError = 2;
inline constexpr uint8_t LevelWarn = 3;
inline constexpr uint8_t LevelInfo = 4;
inline constexpr uint8_t LevelDebug = 5;
inline constexpr uint8_t LevelTrace = 6;

// "panic" .. "trace"; "unknown" for any other number.
std::string FormatLevel(uint8_t level);

// Exact, case-sensitive; "warning" is also accepted for warn. Fails with
// "unknown log level: <name>".
Result<uint8_t> ParseLevel(std::string_view name);

}  // namespace corvane::log
