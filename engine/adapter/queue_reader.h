#pragma once
// The read side of a packet connection whose datagrams arrive through a
// queue: one reader at a time, a read deadline that also ends a read already
// waiting, the caller's cancellation, and a close that wakes the reader.
// Producers push into queue() without waiting.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "base/async_queue.h"
#include "engine/adapter/conn.h"

namespace corvane::adapter {

template <typename T>
class QueueReader : public std::enable_shared_from_this<QueueReader<T>> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  static std::shared_ptr<QueueReader> New(Strand strand, size_t capacity) {
    return std::shared_ptr<QueueReader>(new QueueReader(std::move(strand), capacity));
  }

  tarvo::AsyncQueue<T>& queue() { return queue_; }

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
    queue_.Close();
    asio::dispatch(strand_, [self = this->shared_from_this()] {
      self->closed_ = true;
      self->timer_.cancel();
      self->signal_.emit(asio::cancellation_type::terminal);
    });
  }

  // On the strand. The next item, or ErrDeadline, ErrOperationCanceled, or
  // `closed` once the queue is closed and empty.
  asio::awaitable<Result<T>> Read(Error closed) {
    auto self = this->shared_from_this();
    if (deadline_ && *deadline_ <= Clock::now()) co_return ErrDeadline();
    if (reading_) co_return Error::New("concurrent read on one connection");
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return ErrOperationCanceled();
    reading_ = true;
    timed_out_ = false;
    Arm();
    bool canceled = false;
    auto outer = state.slot();
    if (outer.is_connected()) {
      outer.assign([this, &canceled](asio::cancellation_type t) {
        canceled = true;
        signal_.emit(t);
      });
    }
    std::optional<Result<T>> out;
    while (!out) {
      if (auto item = queue_.TryPop()) {
        out.emplace(std::move(*item));
      } else if (queue_.closed()) {
        out.emplace(closed);
      } else if (timed_out_) {
        out.emplace(ErrDeadline());
      } else if (canceled) {
        out.emplace(ErrOperationCanceled());
      } else {
        // The deadline, the caller's cancellation and Close end the wait
        // through signal_.
        auto popped = co_await asio::co_spawn(strand_, queue_.Pop(),
                                              asio::bind_cancellation_slot(signal_.slot(), asio::use_awaitable));
        if (popped.value) out.emplace(std::move(*popped.value));
      }
    }
    if (outer.is_connected()) outer.clear();
    reading_ = false;
    Arm();
    co_return std::move(*out);
  }

 private:
  QueueReader(Strand strand, size_t capacity) : strand_(strand), queue_(strand, capacity), timer_(strand) {}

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
      self->signal_.emit(asio::cancellation_type::terminal);
    });
  }

  Strand strand_;
  tarvo::AsyncQueue<T> queue_;
  // Strand state.
  asio::steady_timer timer_;
  asio::cancellation_signal signal_;
  Deadline deadline_;
  bool closed_ = false;
  bool reading_ = false;
  bool timed_out_ = false;
  uint64_t gen_ = 0;
};

}  // namespace corvane::adapter
