/*
 * Converts log levels between their numbers and lower-case names.
 */
#include "engine/log/level.h"

#include <array>

namespace corvane::log {

std::string FormatLevel(uint8_t level) {
  // Indexed by level number, so the order must follow the constants in level.h. The size check
  // sends 7 and above to "unknown".
  static constexpr std::array<std::string_view, 7> kNames = {"panic", "fatal", "error", "warn",
                                                             "info",  "debug", "trace"};
  return std::string(level < kNames.size() ? kNames[level] : "unknown");
}

Result<uint8_t> ParseLevel(std::string_view name) {
  struct Row {
    std::string_view name;
    uint8_t level;
  };
  // Both warn spellings give the same level, but FormatLevel returns only "warn".
  static constexpr Row kRows[] = {
      {"panic", LevelPanic},  {"fatal", LevelFatal}, {"error", LevelError}, {"warn", LevelWarn},
      {"warning", LevelWarn}, {"info", LevelInfo},   {"debug", LevelDebug}, {"trace", LevelTrace},
  };
  for (const auto& row : kRows) {
    if (row.name == name) return row.level;
  }
  return Errorf("unknown log level: {}", name);
}

}  // namespace corvane::log
