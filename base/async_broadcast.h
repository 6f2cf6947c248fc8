#pragma once
// Wakes every coroutine that waits at the time of NotifyAll, each on its own
// executor. A notification with nobody waiting is not kept; instead a waiter
// that reads Generation() before checking its condition and passes it to
// Wait cannot miss a NotifyAll from another thread in between: the wait ends
// at once. Waiters confined to the notifier's strand may simply call Wait().
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/async_event.h"

namespace tarvo {

class AsyncBroadcast {
 public:
  using WaitResult = AsyncEvent::WaitResult;

  AsyncBroadcast() = default;
  // Ends the waits still pending with kClosed; the broadcast must outlive
  // their resumption.
  ~AsyncBroadcast();
  AsyncBroadcast(const AsyncBroadcast&) = delete;
  AsyncBroadcast& operator=(const AsyncBroadcast&) = delete;

  // Safe from any thread.
  void NotifyAll();
  uint64_t Generation() const;
  // kNotified once a NotifyAll after `seen` happened (at once when one
  // already has); kCanceled by the awaiting coroutine's cancellation slot.
  boost::asio::awaitable<WaitResult> Wait(uint64_t seen);
  // Until the next NotifyAll.
  boost::asio::awaitable<WaitResult> Wait();

 private:
  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  std::vector<std::shared_ptr<AsyncEvent>> waiters_;
};

}  // namespace tarvo
