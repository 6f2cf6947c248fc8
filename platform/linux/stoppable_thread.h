#pragma once
// A listener thread that polls its sources beside an eventfd, so that Stop can
// end a poll that would otherwise wait for ever.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <thread>

#include "base/sys_error.h"

namespace tarvo::platform {

class StoppableThread {
 public:
  ~StoppableThread() {
    Stop();
    if (wake_ >= 0) ::close(wake_);
  }

  // Runs loop on a new thread; loop polls wake_fd() and returns once it is readable.
  Error Start(std::function<void()> loop) {
    std::lock_guard lock(mu_);
    if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return SysError("eventfd", errno);
    thread_ = std::thread(std::move(loop));
    return {};
  }

  // Marks the thread stopped, wakes its poll and waits for it; later calls do nothing.
  void Stop() {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      if (stopped_.exchange(true)) return;
      if (wake_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof(one));
      }
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
  }

  bool stopped() const { return stopped_.load(); }
  int wake_fd() const { return wake_; }

 private:
  std::mutex mu_;
  std::atomic<bool> stopped_{false};
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace tarvo::platform
