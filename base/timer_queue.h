#pragma once
// Delayed calls on one thread of the queue's own, for deadlines that have no
// executor to run on (a context's, a connect in the kernel) or that only log.
//
// Scheduling is O(log n) and wakes the thread only for a call earlier than the
// one it sleeps until, so a steady stream of equal time-outs costs no system
// call. Calls due at the same time run in the order they were scheduled. The
// thread starts with the first call and stops, joined, with the queue; calls
// still pending then are dropped without running.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace tarvo {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // The process-wide queue. It is never destroyed, so deadlines may be set
  // from any thread until the process exits.
  static TimerQueue& Global();

  // Runs fn on the queue's thread at `when` (at once when it has passed).
  // Returns an id for Cancel, never 0. fn must not block: it holds up every
  // later call.
  uint64_t Schedule(Clock::time_point when, std::function<void()> fn);
  // True when the call was removed before it began; false when it already
  // ran, is running, or the id is unknown. Safe from inside a call.
  bool Cancel(uint64_t id);
  // Calls not yet started.
  size_t Pending() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo
