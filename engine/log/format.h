#pragma once
// Rendering of one log entry into a line.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "engine/common/context.h"

namespace corvane::log {

// strftime layout of full timestamps: "+0300 2025-03-14 09:26:53" in local time.
inline constexpr const char* DefaultTimestampFormat = "%z %Y-%m-%d %H:%M:%S";

// Never changes once its factory is made, so it is read without locks.
struct Formatter {
  std::chrono::system_clock::time_point base_time;  // origin of the short "[0012]" timestamp
  bool disable_colors = false;
  bool disable_timestamp = false;
  bool full_timestamp = false;
  std::string timestamp_format;  // strftime layout, local time
  bool disable_line_break = false;

  // The line: level word, timestamp, connection ID and tag around message.
  std::string Format(const ContextPtr& ctx, uint8_t level, std::string_view tag, std::string_view message,
                     std::chrono::system_clock::time_point time) const;
  // The line as Format makes it but always ending in a line feed, and the plain
  // message (tag and uncoloured connection ID, no level, time or line feed).
  std::pair<std::string, std::string> FormatWithSimple(const ContextPtr& ctx, uint8_t level,
                                                       std::string_view tag, std::string_view message,
                                                       std::chrono::system_clock::time_point time) const;
};

// "250ms", "1.00s", "2m5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The 256-colour palette index that every line shows a connection number in;
// dark colours are replaced by their mirror in the colour cube.
int IDColor(uint32_t id);

}  // namespace corvane::log
