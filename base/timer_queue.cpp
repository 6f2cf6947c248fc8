#include "base/timer_queue.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace tarvo {

struct TimerQueue::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  // Ordered by time, then by id, so equal times keep scheduling order.
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> calls;
  std::unordered_map<uint64_t, Clock::time_point> when_by_id;
  uint64_t next_id = 0;
  // What the thread sleeps until; max() while it waits for any call.
  Clock::time_point sleep_until = Clock::time_point::max();
  bool stopping = false;
  std::thread thread;

  void Run() {
    std::unique_lock lock(mu);
    while (!stopping) {
      auto now = Clock::now();
      if (!calls.empty() && calls.begin()->first.first <= now) {
        auto first = calls.begin();
        auto fn = std::move(first->second);
        when_by_id.erase(first->first.second);
        calls.erase(first);
        lock.unlock();
        fn();
        fn = nullptr;  // its captures may take locks of their own
        lock.lock();
        continue;
      }
      sleep_until = calls.empty() ? Clock::time_point::max() : calls.begin()->first.first;
      if (sleep_until == Clock::time_point::max()) {
        cv.wait(lock);
      } else {
        cv.wait_until(lock, sleep_until);
      }
    }
  }
};

TimerQueue::TimerQueue() : impl_(std::make_unique<Impl>()) {}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_one();
  if (impl_->thread.joinable()) impl_->thread.join();
}

TimerQueue& TimerQueue::Global() {
  static TimerQueue* queue = new TimerQueue();
  return *queue;
}

uint64_t TimerQueue::Schedule(Clock::time_point when, std::function<void()> fn) {
  bool wake = false;
  uint64_t id;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->thread.joinable()) impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
    id = ++impl_->next_id;
    impl_->calls.emplace(std::make_pair(when, id), std::move(fn));
    impl_->when_by_id.emplace(id, when);
    if (when < impl_->sleep_until) {
      // Set here, not by the thread, so a burst of earlier calls wakes it once.
      impl_->sleep_until = when;
      wake = true;
    }
  }
  if (wake) impl_->cv.notify_one();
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

size_t TimerQueue::Pending() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls.size();
}

}  // namespace tarvo
