#pragma once
// A bounded queue between coroutines that may run on different threads.
//
// Producers that must never stall (a socket's receive loop) use TryPush and
// drop on kFull; others await Push, which waits for room. Consumers await Pop.
// Close stops new items at once, but what was queued before is still handed
// out: a reader sees every accepted item, then kClosed. Waits honour the
// awaiting coroutine's cancellation slot and end with kCanceled. Any number of
// producers and consumers may wait at once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async_event.h"

namespace tarvo {

enum class QueueStatus { kOk, kFull, kClosed, kCanceled };

template <typename T>
class AsyncQueue {
 public:
  struct Popped {
    QueueStatus status = QueueStatus::kClosed;
    std::optional<T> value;  // set when status is kOk
  };

  AsyncQueue(const boost::asio::any_io_executor& executor, size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), readable_(executor), writable_(executor) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // Never waits. The value is left untouched unless it was queued.
  QueueStatus TryPush(T&& value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return QueueStatus::kClosed;
      if (items_.size() >= capacity_) return QueueStatus::kFull;
      items_.push_back(std::move(value));
    }
    readable_.Notify();
    return QueueStatus::kOk;
  }

  // Waits while the queue is full.
  boost::asio::awaitable<QueueStatus> Push(T value) {
    for (;;) {
      QueueStatus s = TryPush(std::move(value));
      if (s != QueueStatus::kFull) {
        if (s == QueueStatus::kOk) PassOnRoom();
        co_return s;
      }
      auto woken = co_await writable_.Wait();
      if (woken == AsyncEvent::WaitResult::kCanceled) co_return QueueStatus::kCanceled;
    }
  }

  std::optional<T> TryPop() {
    std::optional<T> out;
    bool more = false;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return out;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      more = !items_.empty();
    }
    writable_.Notify();
    // One notification may stand for several items: pass it on to the next
    // consumer, who would otherwise sleep on a non-empty queue.
    if (more) readable_.Notify();
    return out;
  }

  // Waits while the queue is empty and open.
  boost::asio::awaitable<Popped> Pop() {
    for (;;) {
      if (auto v = TryPop()) co_return Popped{QueueStatus::kOk, std::move(v)};
      if (closed()) co_return Popped{QueueStatus::kClosed, std::nullopt};
      auto woken = co_await readable_.Wait();
      if (woken == AsyncEvent::WaitResult::kCanceled) co_return Popped{QueueStatus::kCanceled, std::nullopt};
    }
  }

  // Safe from any thread; idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    readable_.Close();
    writable_.Close();
  }
  // Drops what is queued (a closed queue stays closed).
  void Clear() {
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(mu_);
      dropped.swap(items_);
    }
    writable_.Notify();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  void PassOnRoom() {
    bool room;
    {
      std::lock_guard lock(mu_);
      room = items_.size() < capacity_;
    }
    if (room) writable_.Notify();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  AsyncEvent readable_, writable_;
};

}  // namespace tarvo
