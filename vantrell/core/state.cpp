/*
 * Holds the process's one Frame and passes each log line to the host's callback synchronously, on
 * the thread that logs.
 */
#include "vantrell/core/state.h"

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace vantrell {

namespace {

// Constant-initialised, so it exists before any other initialiser may log.
Frame g_frame;

// Runs once at load; a forked child would keep the parent's pid.
__attribute__((constructor)) void RememberOwnPid() { g_frame.own_pid = static_cast<uint32_t>(getpid()); }

}  // namespace

Frame& GetFrame() { return g_frame; }

void LogMessage(const char* format, ...) {
  // Loaded once, so clearing the callback meanwhile cannot turn the call below into a null call.
  LogCallback cb = GetFrame().log_callback.load(std::memory_order_acquire);
  if (cb == nullptr) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);  // cuts and terminates
  va_end(args);
  // The line lives on this stack: a callback that keeps it must copy it.
  cb(line);
}

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace vantrell
