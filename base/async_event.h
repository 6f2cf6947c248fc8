#pragma once
// A wake-up between coroutines that may run on different threads.
//
// Notify() leaves the event set when nobody waits, so a waiter that checks its
// condition, finds nothing and then waits cannot miss a notification that
// lands in between: it wakes at once and checks again. Wakes may be spurious
// (one set covers several notifications); waiters loop on their condition.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace tarvo {

class AsyncEvent {
 public:
  enum class WaitResult { kNotified, kClosed, kCanceled };

  explicit AsyncEvent(const boost::asio::any_io_executor& executor);
  ~AsyncEvent();
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  // Safe from any thread.
  void Notify();
  // Wakes the waiter and every later wait with kClosed. Safe from any thread.
  void Close();
  // Several may wait; a notification wakes the longest waiting one. Honours
  // the awaiting coroutine's cancellation slot.
  boost::asio::awaitable<WaitResult> Wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo
