#pragma once
// The connections of one DNS server transport to its server.
//
// Shared mode: one connection serves every query at once, and callers that
// find none share one dial. Ordered mode: a connection serves one query at a
// time; released healthy ones are handed out again oldest first, and at most
// `max_inflight` dials run at once.
//
// Connections live in generations: Reset retires the current one (closing
// every connection of it, idle or in use) and starts an empty one; Close
// retires it for good. Every wait of the pool also ends with its generation,
// so nothing blocks on a pool that was reset or closed.
//
// The pool never opens or closes a connection itself: it dials through the
// function each acquisition passes and closes through options.close.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/async_broadcast.h"
#include "base/async_event.h"
#include "engine/adapter/conn.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/context.h"
#include "engine/dns/transport/stream.h"

namespace corvane::dns::transport {

enum class ConnPoolMode { kShared = 0, kOrdered = 1 };

template <typename C>
struct ConnPoolOptions {
  ConnPoolMode mode = ConnPoolMode::kShared;
  // Ordered mode: when above 0, at most this many dials at once.
  int max_inflight = 0;
  // Whether a connection may still be handed out. Called under the pool's
  // lock: it must be quick and must not call back into the pool.
  std::function<bool(const C&)> is_alive;
  // The only way the pool closes anything; the cause says why.
  std::function<void(const C&, const Error&)> close;
};

namespace internal {

// Until any of ctxs is done: true; false when the awaiting coroutine was
// cancelled first.
inline Awaitable<bool> WaitAnyDone(std::vector<ContextPtr> ctxs) {
  auto event = std::make_shared<tarvo::AsyncEvent>(co_await asio::this_coro::executor);
  std::vector<Context::Registration> registrations;
  for (const auto& c : ctxs) registrations.push_back(c->OnDone([event](const Error&) { event->Notify(); }));
  for (;;) {
    for (const auto& c : ctxs)
      if (c->Done()) co_return true;
    if (co_await event->Wait() != tarvo::AsyncEvent::WaitResult::kNotified) co_return false;
  }
}

// Counts dial permits.
class DialSlots {
 public:
  explicit DialSlots(int permits) : permits_(permits) {}
  // One permit, or ctx's error once ctx ends first.
  Awaitable<Error> Acquire(ContextPtr ctx) {
    for (;;) {
      uint64_t seen = freed_.Generation();
      {
        std::lock_guard lock(mu_);
        if (permits_ > 0) {
          --permits_;
          co_return Error();
        }
      }
      if (ctx->Done()) co_return ctx->Err();
      auto woken = co_await adapter::RunWithContext(ctx, freed_.Wait(seen));
      if (woken == tarvo::AsyncBroadcast::WaitResult::kCanceled && !ctx->Done())
        co_return adapter::ErrOperationCanceled();
    }
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      ++permits_;
    }
    freed_.NotifyAll();
  }

 private:
  std::mutex mu_;
  int permits_;
  tarvo::AsyncBroadcast freed_;
};

}  // namespace internal

// C is a handle compared by identity (a shared_ptr, say).
template <typename C>
class ConnPool : public std::enable_shared_from_this<ConnPool<C>> {
 public:
  using DialFunc = std::function<Awaitable<Result<C>>(ContextPtr)>;
  struct Acquired {
    C conn;
    // Dialed for this caller (ordered), or this caller is the first to be
    // handed the installed connection (shared).
    bool created = false;
  };
  struct AcquiredShared {
    C conn;
    // Ends, with the reason, when the connection leaves the pool.
    ContextPtr conn_ctx;
    bool created = false;
  };

  explicit ConnPool(ConnPoolOptions<C> options) : options_(std::move(options)) {
    if (options_.mode == ConnPoolMode::kOrdered && options_.max_inflight > 0)
      slots_ = std::make_shared<internal::DialSlots>(options_.max_inflight);
    state_ = NewState();
  }
  ~ConnPool() { Close(); }
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  Awaitable<Result<Acquired>> Acquire(ContextPtr ctx, DialFunc dial) {
    if (options_.mode == ConnPoolMode::kShared) {
      auto r = co_await AcquireShared(std::move(ctx), std::move(dial));
      if (!r.ok()) co_return r.error();
      co_return Acquired{std::move(r->conn), r->created};
    }
    if (options_.mode == ConnPoolMode::kOrdered) co_return co_await AcquireOrdered(std::move(ctx), std::move(dial));
    co_return adapter::ErrClosed();
  }

  Awaitable<Result<AcquiredShared>> AcquireShared(ContextPtr ctx, DialFunc dial) {
    if (options_.mode != ConnPoolMode::kShared) co_return adapter::ErrClosed();
    for (;;) {
      std::shared_ptr<State> state;
      std::shared_ptr<Connect> connect;
      bool starter = false;
      {
        std::unique_lock lock(mu_);
        if (closed_) co_return adapter::ErrClosed();
        state = state_;
        if (state->has_shared) {
          auto claimed = ClaimShared(*state, lock);
          if (claimed) co_return std::move(*claimed);
          continue;
        }
        if (!state->connecting) {
          state->connecting = std::make_shared<Connect>();
          starter = true;
        }
        connect = state->connecting;
      }
      if (starter) {
        auto self = this->shared_from_this();
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, self->ConnectSingle(state, connect, ctx, dial), asio::detached);
      }
      std::vector<ContextPtr> waits = {connect->done, ctx, state->ctx};
      if (!co_await internal::WaitAnyDone(waits)) co_return adapter::ErrOperationCanceled();
      if (!connect->done->Done()) {
        if (ctx->Done()) co_return ctx->Err();
        std::lock_guard lock(mu_);
        if (closed_) co_return adapter::ErrClosed();
        continue;
      }
      // The dial finished: collect its outcome.
      std::unique_lock lock(mu_);
      if (connect->err) {
        if (starter) co_return connect->err;
        continue;
      }
      if (closed_ || state_ != state) co_return adapter::ErrClosed();
      if (!state->has_shared) continue;
      auto claimed = ClaimShared(*state, lock);
      if (claimed) co_return std::move(*claimed);
    }
  }

  // Hands a connection back after one exchange; reuse false drops it. A
  // connection the pool no longer tracks was closed when it left the pool
  // (its generation ended, or it was dropped), so it is not closed twice.
  void Release(const C& conn, bool reuse) {
    std::unique_lock lock(mu_);
    if (closed_ || state_->all.count(conn) == 0) return;
    if (!reuse || !options_.is_alive(conn)) {
      RemoveConn(*state_, conn, adapter::ErrClosed());
      lock.unlock();
      options_.close(conn, adapter::ErrClosed());
      return;
    }
    if (options_.mode == ConnPoolMode::kOrdered && state_->idle_elements.count(conn) == 0) {
      state_->idle.push_back(conn);
      state_->idle_elements[conn] = std::prev(state_->idle.end());
    }
  }

  // Retires a connection that failed; one already given up is left alone.
  void Invalidate(const C& conn, const Error& cause) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || state_->all.count(conn) == 0) return;
      RemoveConn(*state_, conn, cause);
    }
    options_.close(conn, cause);
  }

  // Closes the connections no query holds; those in use go on.
  void CloseIdle() {
    std::vector<C> idle;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      for (const C& conn : state_->idle) {
        idle.push_back(conn);
        state_->all.erase(conn);
      }
      state_->idle.clear();
      state_->idle_elements.clear();
    }
    for (const C& conn : idle) options_.close(conn, adapter::ErrClosed());
  }

  void Reset() {
    std::shared_ptr<State> old;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      old = std::exchange(state_, NewState());
    }
    Retire(*old);
  }

  Error Close() {
    std::shared_ptr<State> old;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
      old = std::move(state_);
    }
    Retire(*old);
    return {};
  }

 private:
  // One shared-mode dial: `done` ends once its outcome is recorded.
  struct Connect {
    Connect() { std::tie(done, raise) = WithCancel(Context::Background()); }
    ContextPtr done;
    CancelFunc raise;
    Error err;
  };

  // One generation of connections.
  struct State {
    ContextPtr ctx;
    CancelFunc cancel;
    std::set<C> all;
    std::list<C> idle;
    std::map<C, typename std::list<C>::iterator> idle_elements;
    C shared{};
    bool has_shared = false;
    bool shared_claimed = false;
    ContextPtr shared_ctx;
    CancelFunc shared_cancel;
    std::shared_ptr<Connect> connecting;
  };

  static std::shared_ptr<State> NewState() {
    auto s = std::make_shared<State>();
    std::tie(s->ctx, s->cancel) = WithCancel(Context::Background());
    return s;
  }

  // Under the lock, with a connection installed: claims it, or removes and
  // closes a dead one (unlocking) and gives nullopt so the caller looks again.
  std::optional<AcquiredShared> ClaimShared(State& state, std::unique_lock<std::mutex>& lock) {
    if (options_.is_alive(state.shared)) {
      bool was_claimed = state.shared_claimed;
      state.shared_claimed = true;
      return AcquiredShared{state.shared, state.shared_ctx, !was_claimed};
    }
    C dead = state.shared;
    RemoveConn(state, dead, adapter::ErrClosed());
    lock.unlock();
    options_.close(dead, adapter::ErrClosed());
    return std::nullopt;
  }

  // The dial under a context that the caller's and the generation's ends
  // both cancel; a cause, when there is one, replaces the dial's outcome (and
  // a connection that arrived anyway is closed).
  Awaitable<Result<C>> DialUnder(std::shared_ptr<State> state, ContextPtr ctx, DialFunc dial) {
    auto [dial_ctx, cancel] = WithCancel(ctx);
    auto cancel_on_end = state->ctx->OnDone(
        [cancel = cancel, gen = state->ctx](const Error&) { cancel(gen->Cause()); });
    Result<C> conn = co_await dial(dial_ctx);
    cancel_on_end.Reset();
    Error cause;
    if (dial_ctx->Done())
      cause = dial_ctx->Cause();
    else if (state->ctx->Done())
      cause = state->ctx->Cause();
    cancel(Error());
    if (cause) {
      if (conn.ok()) options_.close(*conn, cause);
      co_return cause;
    }
    co_return conn;
  }

  Awaitable<void> ConnectSingle(std::shared_ptr<State> state, std::shared_ptr<Connect> connect,
                                ContextPtr ctx, DialFunc dial) {
    Result<C> conn = co_await DialUnder(state, std::move(ctx), std::move(dial));
    std::optional<C> stale;
    {
      std::lock_guard lock(mu_);
      state->connecting.reset();
      if (!conn.ok()) {
        connect->err = conn.error();
      } else if (closed_ || state_ != state) {
        connect->err = adapter::ErrClosed();
        stale = *conn;
      } else {
        state->shared = *conn;
        state->has_shared = true;
        std::tie(state->shared_ctx, state->shared_cancel) = WithCancel(state->ctx);
        state->all.insert(*conn);
      }
    }
    if (stale) options_.close(*stale, adapter::ErrClosed());
    connect->raise(Error());
  }

  Awaitable<Result<Acquired>> AcquireOrdered(ContextPtr ctx, DialFunc dial) {
    for (;;) {
      C conn;
      {
        std::unique_lock lock(mu_);
        if (closed_) co_return adapter::ErrClosed();
        if (state_->idle.empty()) {
          auto state = state_;
          lock.unlock();
          co_return co_await DialAndInstall(std::move(state), std::move(ctx), std::move(dial));
        }
        conn = state_->idle.front();
        state_->idle.pop_front();
        state_->idle_elements.erase(conn);
        if (options_.is_alive(conn)) co_return Acquired{std::move(conn), false};
        state_->all.erase(conn);
      }
      options_.close(conn, adapter::ErrClosed());
    }
  }

  Awaitable<Result<Acquired>> DialAndInstall(std::shared_ptr<State> state, ContextPtr ctx, DialFunc dial) {
    std::shared_ptr<internal::DialSlots> slots = slots_;
    if (slots) {
      auto [slot_ctx, cancel] = WithCancel(ctx);
      auto cancel_on_end = state->ctx->OnDone(
          [cancel = cancel, gen = state->ctx](const Error&) { cancel(gen->Cause()); });
      Error err = co_await slots->Acquire(slot_ctx);
      cancel_on_end.Reset();
      cancel(Error());
      if (err) co_return ctx->Done() ? ctx->Err() : state->ctx->Cause();
    }
    // The permit bounds dials in progress, not connections.
    struct SlotRelease {
      std::shared_ptr<internal::DialSlots> slots;
      ~SlotRelease() {
        if (slots) slots->Release();
      }
    } release{slots};
    Result<C> conn = co_await DialUnder(state, std::move(ctx), std::move(dial));
    if (!conn.ok()) co_return conn.error();
    {
      std::lock_guard lock(mu_);
      if (!closed_ && state_ == state) {
        state->all.insert(*conn);
        co_return Acquired{std::move(*conn), true};
      }
    }
    options_.close(*conn, adapter::ErrClosed());
    co_return adapter::ErrClosed();
  }

  // Under the lock; never closes the connection.
  void RemoveConn(State& state, const C& conn, const Error& cause) {
    state.all.erase(conn);
    if (auto it = state.idle_elements.find(conn); it != state.idle_elements.end()) {
      state.idle.erase(it->second);
      state.idle_elements.erase(it);
    }
    if (state.has_shared && state.shared == conn) {
      state.shared = C{};
      state.has_shared = false;
      state.shared_claimed = false;
      state.shared_ctx.reset();
      if (auto cancel = std::exchange(state.shared_cancel, nullptr)) cancel(cause);
    }
  }

  // A swapped-out generation is no longer changed, so it is walked unlocked.
  void Retire(State& state) {
    state.cancel(adapter::ErrClosed());
    for (const C& conn : state.all) options_.close(conn, adapter::ErrClosed());
  }

  const ConnPoolOptions<C> options_;
  std::shared_ptr<internal::DialSlots> slots_;
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<State> state_;
};

template <typename C>
std::shared_ptr<ConnPool<C>> NewConnPool(ConnPoolOptions<C> options) {
  return std::make_shared<ConnPool<C>>(std::move(options));
}

}  // namespace corvane::dns::transport
