#pragma once
// One background thread that runs delayed calls: the slow-step watchdogs and
// elapsed-time traces only log, so they share it instead of an io_context.

#include <chrono>
#include <cstdint>
#include <functional>

namespace corvane::taskmonitor {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  static TimerQueue& Global();

  // Runs fn on the queue's thread at `when`; returns an id for Cancel.
  uint64_t Schedule(Clock::time_point when, std::function<void()> fn);
  // True when the call was removed before it began; false when it already ran
  // (or is running) or the id is unknown.
  bool Cancel(uint64_t id);

 private:
  TimerQueue();
  struct Impl;
  Impl* impl_;
};

}  // namespace corvane::taskmonitor
