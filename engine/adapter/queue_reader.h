#pragma once
// The read side of a packet connection whose datagrams arrive through a
// queue: one reader at a time, a read deadline that also ends a read already
// waiting, the caller's cancellation, and a close that wakes the reader.
// Producers push without waiting.
//
// A reader that finds the queue empty parks on its strand. The producer that
// brings the next item resumes it in place when that strand is free, so a
// datagram reaches its relay on the producer's own thread: a pass through the
// scheduler cost a wake-up of another thread for every datagram, most of a
// round trip's added time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/strand.h"
#include "engine/adapter/conn.h"
#include "engine/adapter/parking.h"

namespace corvane::adapter {

// `Lent` is what a waiting reader may lend a producer to fill in place of
// queueing an item (a datagram's buffer): no item is made for it.
template <typename T, typename Lent = std::monostate>
class QueueReader : public std::enable_shared_from_this<QueueReader<T, Lent>> {
 public:
  // A read's lent target, and whether a producer filled it.
  struct Lend {
    Lent* target = nullptr;
    bool filled = false;
  };

  using Strand = tarvo::IoStrand;

  static std::shared_ptr<QueueReader> New(Strand strand, size_t capacity) {
    return std::shared_ptr<QueueReader>(new QueueReader(std::move(strand), capacity));
  }

  // Hands a pushed item to the reader parked for it. Run it once the caller
  // holds no lock the reader's side may take: the reader may run right here.
  // Dropped unrun, it runs then.
  class Wake {
   public:
    Wake() = default;
    Wake(Wake&& o) noexcept : reader_(std::move(o.reader_)), taken_(std::move(o.taken_)) {}
    Wake& operator=(Wake&& o) {
      (*this)();
      reader_ = std::move(o.reader_);
      // Swapped: this Boost's move assignment wraps a handler in another.
      taken_.handler.swap(o.taken_.handler);
      taken_.work = std::move(o.taken_.work);
      return *this;
    }
    ~Wake() { (*this)(); }
    void operator()() {
      if (!taken_) return;
      auto reader = std::move(reader_);
      asio::dispatch(reader->strand_, [taken = Parked::Taken(std::move(taken_))]() mutable {
        std::move(taken.handler)(boost::system::error_code());
      });
    }

   private:
    friend class QueueReader;
    Wake(std::shared_ptr<QueueReader> reader, Parked::Taken taken)
        : reader_(std::move(reader)), taken_(std::move(taken)) {}
    std::shared_ptr<QueueReader> reader_;
    Parked::Taken taken_;
  };

  // Safe from any thread; never waits. A full or closed queue drops the item.
  [[nodiscard]] Wake Push(T&& value) {
    std::lock_guard lock(mu_);
    if (queue_closed_ || items_.size() >= capacity_) return Wake();
    items_.push_back(std::move(value));
    if (!parked_.IsParked()) return Wake();
    return Wake(this->shared_from_this(), TakeParked());
  }

  // Safe from any thread; never waits. A reader waiting with a lent target
  // takes the next item there: `fill(Lent&)` runs here, under the queue's
  // lock, and nothing is queued. `filled` is false, and nothing is done,
  // when no reader waits with one or items are queued before it.
  template <typename Fill>
  [[nodiscard]] Wake Offer(Fill&& fill, bool& filled) {
    std::lock_guard lock(mu_);
    filled = false;
    if (!lend_ || !parked_.IsParked() || !items_.empty() || queue_closed_) return Wake();
    fill(*lend_->target);
    lend_->filled = filled = true;
    return Wake(this->shared_from_this(), TakeParked());
  }

  // Safe from any thread.
  std::optional<T> TryPop() {
    bool closed = false;
    return Pop(closed);
  }

  // Safe from any thread; applies to a read already waiting.
  void SetDeadline(Deadline d) {
    asio::dispatch(strand_, [self = this->shared_from_this(), d] {
      self->deadline_ = d;
      self->Arm();
    });
  }

  // Safe from any thread: no more items are taken, and a waiting reader gets
  // what was queued before, then the closed error of its Read.
  void Close() {
    {
      std::lock_guard lock(mu_);
      queue_closed_ = true;
    }
    asio::dispatch(strand_, [self = this->shared_from_this()] {
      self->closed_ = true;
      self->timer_.cancel();
      self->Unpark();
    });
  }

  // On the strand. The next item, or ErrDeadline, ErrOperationCanceled, or
  // `closed` once the queue is closed and empty.
  asio::awaitable<Result<T>> Read(Error closed) {
    auto r = co_await ReadLending(std::move(closed), nullptr);
    if (!r) co_return r.error();
    co_return std::move(**r);
  }

  // Read, lending `lend` to producers while it waits: nullopt when one filled
  // the lent target instead of queueing an item.
  asio::awaitable<Result<std::optional<T>>> ReadLending(Error closed, Lend* lend) {
    auto self = this->shared_from_this();
    if (deadline_ && *deadline_ <= Clock::now()) co_return ErrDeadline();
    if (reading_) co_return Error::New("concurrent read on one connection");
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return ErrOperationCanceled();
    reading_ = true;
    timed_out_ = false;
    Arm();
    std::optional<Result<std::optional<T>>> out;
    while (!out) {
      if (lend && lend->filled) {
        out.emplace(std::nullopt);
        continue;
      }
      bool queue_closed = false;
      if (auto item = Pop(queue_closed)) {
        out.emplace(std::move(*item));
      } else if (queue_closed) {
        out.emplace(closed);
      } else if (timed_out_) {
        out.emplace(ErrDeadline());
      } else if (state.cancelled() != asio::cancellation_type::none) {
        out.emplace(ErrOperationCanceled());
      } else {
        // A push, the deadline, the caller's cancellation and Close end it.
        co_await Park(lend);
      }
    }
    reading_ = false;
    Arm();
    co_return std::move(*out);
  }

 private:
  QueueReader(Strand strand, size_t capacity)
      : strand_(strand), capacity_(capacity == 0 ? 1 : capacity), timer_(strand) {}

  // The next item, or none; `closed` says whether the queue is closed. One
  // look under the lock for both.
  std::optional<T> Pop(bool& closed) {
    std::lock_guard lock(mu_);
    closed = queue_closed_;
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }

  // Under mu_: the parked read, its lent target withdrawn.
  Parked::Taken TakeParked() {
    lend_ = nullptr;
    return parked_.Take();
  }

  asio::awaitable<void> Park(Lend* lend) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [this, lend](auto handler) {
          std::unique_lock lock(mu_);
          // An item or the close may have come since the reader looked.
          if (!items_.empty() || queue_closed_) {
            lock.unlock();
            asio::post(strand_, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code()); });
            return;
          }
          parked_.Hold(std::move(handler), strand_);
          lend_ = lend;
          // The held handler's slot, not the coroutine's: holding it put a
          // slot of its own in between. The coroutine's state notes the
          // cancellation; the wait only has to end.
          auto slot = parked_.Slot();
          if (slot.is_connected()) {
            slot.assign([weak = this->weak_from_this()](asio::cancellation_type) {
              if (auto self = weak.lock()) self->Unpark();
            });
          }
        },
        asio::use_awaitable);
  }

  // Resumes a parked reader through the strand, never here, where the
  // caller may be the reader's own frame.
  void Unpark() {
    Parked::Taken taken = [this] {
      std::lock_guard lock(mu_);
      return TakeParked();
    }();
    if (!taken) return;
    asio::post(strand_, [taken = std::move(taken)]() mutable {
      std::move(taken.handler)(boost::system::error_code());
    });
  }

  // On the strand.
  void Arm() {
    ++gen_;
    if (!reading_ || !deadline_ || closed_) {
      timer_.cancel();
      return;
    }
    timer_.expires_at(*deadline_);
    timer_.async_wait([weak = this->weak_from_this(), gen = gen_](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->gen_ != gen || !self->reading_) return;
      self->timed_out_ = true;
      self->Unpark();
    });
  }

  Strand strand_;
  const size_t capacity_;
  std::mutex mu_;
  std::deque<T> items_;
  bool queue_closed_ = false;
  Parked parked_;
  Lend* lend_ = nullptr;  // the parked reader's, when it lent a target
  // Strand state.
  asio::steady_timer timer_;
  Deadline deadline_;
  bool closed_ = false;
  bool reading_ = false;
  bool timed_out_ = false;
  uint64_t gen_ = 0;
};

}  // namespace corvane::adapter
