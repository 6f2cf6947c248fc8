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

// One writer at a time among coroutines of one strand that share a stream or
// socket: a write that finds the turn taken waits for it, where the stream
// itself would fail it as a concurrent write.
class AsyncTurn {
 public:
  explicit AsyncTurn(const boost::asio::any_io_executor& executor) : free_(executor) {}

  // kNotified once the turn is the caller's; otherwise why the wait ended
  // (the caller was cancelled), and the turn is not the caller's.
  boost::asio::awaitable<AsyncEvent::WaitResult> Take();
  // Hands the turn to the longest waiting caller, if any.
  void Give() {
    taken_ = false;
    free_.Notify();
  }

 private:
  bool taken_ = false;
  AsyncEvent free_;
};

}  // namespace tarvo
