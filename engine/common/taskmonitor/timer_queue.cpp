/*
 * Runs scheduled functions one after another on a single detached thread, so a slow one delays
 * those behind it. Schedule and Cancel edit two maps under one mutex, and the worker takes a due
 * call out of both before running it: a call is either cancelled or run.
 */
#include "engine/common/taskmonitor/timer_queue.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace corvane::taskmonitor {

struct TimerQueue::Impl {
  std::mutex mu;
  std::condition_variable cv;
  // Ordered by time, then by id so equal times keep scheduling order.
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> calls;
  // Lets Cancel rebuild the (time, id) key of calls; both maps hold the same ids whenever mu is
  // free.
  std::map<uint64_t, Clock::time_point> when_by_id;
  uint64_t next_id = 0;

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      if (calls.empty()) {
        cv.wait(lock);
        continue;
      }
      auto first = calls.begin();
      const Clock::time_point when = first->first.first;  // the node may go while we wait
      if (when > Clock::now()) {
        cv.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(first->second);
      when_by_id.erase(first->first.second);
      calls.erase(first);
      // Unlocked so that fn may itself call Schedule or Cancel; its captures are also released
      // before the lock returns.
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }
};

TimerQueue::TimerQueue() : impl_(new Impl()) {
  std::thread([impl = impl_] { impl->Run(); }).detach();
}

TimerQueue& TimerQueue::Global() {
  static TimerQueue* queue = new TimerQueue();  // lives for the process
  return *queue;
}

uint64_t TimerQueue::Schedule(Clock::time_point when, std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  // Ids start at 1, which leaves 0 free to mean no timer.
  uint64_t id = ++impl_->next_id;
  impl_->calls.emplace(std::make_pair(when, id), std::move(fn));
  impl_->when_by_id.emplace(id, when);
  // Wakes the worker even from a timed wait, since the new call may be due before the one it waits
  // for.
  impl_->cv.notify_one();
  return id;
}

bool TimerQueue::Cancel(uint64_t id) {
  std::function<void()> fn;  // destroyed outside the lock
  std::lock_guard lock(impl_->mu);
  auto it = impl_->when_by_id.find(id);
  if (it == impl_->when_by_id.end()) return false;
  auto call = impl_->calls.find(std::make_pair(it->second, id));
  fn = std::move(call->second);
  impl_->calls.erase(call);
  impl_->when_by_id.erase(it);
  return true;
}

}  // namespace corvane::taskmonitor
