/*
 * Keeps at most one timer armed on the process-wide queue and remembers its id in timer_, so that
 * it can be cancelled.
 */
#include "engine/common/taskmonitor/monitor.h"

#include "engine/common/taskmonitor/timer_queue.h"

namespace corvane::taskmonitor {

std::string SlowTaskMessage(const std::string& task) { return task + " take too much time to finish!"; }

Monitor::Monitor(std::shared_ptr<log::Logger> logger, std::chrono::nanoseconds timeout)
    : logger_(std::move(logger)), timeout_(timeout) {}

Monitor::~Monitor() { Finish(); }

void Monitor::StartTask(std::string task) {
  // Disarms an earlier step first; overwriting timer_ would lose the id needed to cancel it.
  Finish();
  // The callback owns its logger and text and holds nothing of the Monitor, so it may still run
  // while the Monitor is being destroyed.
  timer_ = TimerQueue::Global().Schedule(TimerQueue::Clock::now() + timeout_,
                                         [logger = logger_, task = std::move(task)] {
                                           if (logger) logger->Warn(SlowTaskMessage(task));
                                         });
}

void Monitor::Finish() {
  if (timer_ != 0) TimerQueue::Global().Cancel(timer_);
  timer_ = 0;
}

}  // namespace corvane::taskmonitor
