#pragma once
// The slow-step watchdogs and elapsed-time traces only log, so they share the
// process's timer queue (TimerQueue::Global()) instead of an io_context.

#include "base/timer_queue.h"

namespace corvane::taskmonitor {

using TimerQueue = tarvo::TimerQueue;

}  // namespace corvane::taskmonitor
