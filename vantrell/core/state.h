#pragma once
// The library's process-wide frame: the flags the host sets through the
// exports, its two callbacks and the log output every other file writes to.

#include <atomic>
#include <cstdint>

namespace vantrell {

using LogCallback = void (*)(const char* line);
using ConnectionCallback = void (*)(const char* process, uint32_t pid, const char* destination, uint16_t port,
                                    const char* route);

struct Frame {
  std::atomic<int32_t> running{0};
  std::atomic<int32_t> rules_active{1};
  std::atomic<int32_t> traffic_logging{1};
  std::atomic<int32_t> log_every_connection{0};
  std::atomic<LogCallback> log_callback{nullptr};
  std::atomic<ConnectionCallback> connection_callback{nullptr};
  uint32_t own_pid = 0;
};

Frame& GetFrame();

// Formats only when a log callback is set; the line is cut to 1,023 bytes.
// Outside text (names, paths, hosts) goes in through "%s", never as the format.
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Milliseconds of the monotonic clock: every age in the library is measured in it.
uint64_t NowMs();

}  // namespace vantrell
