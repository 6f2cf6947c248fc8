#pragma once
// One connection shared by every caller of a QUIC protocol's client: the
// first caller that finds none starts a dial attempt that belongs to the
// client (a child of its context, not the caller's), callers that arrive
// meanwhile wait for that same attempt, and a caller that gives up leaves
// it running for those after it. CloseWithError throws the current
// connection away, and an attempt under way: its waiters get the cause, and
// a connection it still makes is closed.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/common/context.h"
#include "engine/vellquic/hysteria2/tasks.h"

namespace corvane::vellquic {

// Conn: bool Active() const; void CloseWithError(Error).
template <typename Conn>
class SharedDial {
 public:
  using Dial = std::function<boost::asio::awaitable<Result<std::shared_ptr<Conn>>>(ContextPtr attempt)>;

  SharedDial(ContextPtr parent, Dial dial) : state_(std::make_shared<State>()) {
    state_->parent = parent ? std::move(parent) : Context::Background();
    state_->dial = std::move(dial);
  }
  ~SharedDial() {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<Attempt> attempt;
    {
      std::lock_guard lock(state_->mu);
      conn = std::move(state_->conn);
      attempt = state_->pending;
    }
    if (conn) conn->CloseWithError(adapter::ErrClosed());
    if (attempt) attempt->cancel(adapter::ErrClosed());
  }
  SharedDial(const SharedDial&) = delete;
  SharedDial& operator=(const SharedDial&) = delete;

  // Dials through owner's offer_new, the owner held weakly: an attempt may
  // outlive the client that started it, and then fails as closed.
  template <typename Owner>
  static std::unique_ptr<SharedDial> For(
      ContextPtr parent, const std::shared_ptr<Owner>& owner,
      boost::asio::awaitable<Result<std::shared_ptr<Conn>>> (Owner::*offer_new)(ContextPtr)) {
    std::weak_ptr<Owner> weak = owner;
    return std::make_unique<SharedDial>(
        std::move(parent),
        [weak, offer_new](ContextPtr attempt) -> boost::asio::awaitable<Result<std::shared_ptr<Conn>>> {
          auto self = weak.lock();
          if (!self) co_return adapter::ErrClosed();
          co_return co_await ((*self).*offer_new)(std::move(attempt));
        });
  }

  // The live connection, dialing one when there is none.
  boost::asio::awaitable<Result<std::shared_ptr<Conn>>> Get(ContextPtr ctx) {
    std::shared_ptr<Attempt> attempt;
    {
      std::lock_guard lock(state_->mu);
      if (state_->conn && state_->conn->Active()) co_return state_->conn;
      if (!state_->pending) {
        auto [attempt_ctx, cancel] = WithCancel(state_->parent);
        auto [done, close_done] = WithCancel(Context::Background());
        auto fresh = std::make_shared<Attempt>();
        fresh->done = std::move(done);
        fresh->close_done = std::move(close_done);
        fresh->cancel = std::move(cancel);
        state_->pending = fresh;
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, Complete(state_, fresh, attempt_ctx),
                              boost::asio::detached);
      }
      attempt = state_->pending;
    }
    std::vector<ContextPtr> waits{attempt->done, ctx};
    co_await hysteria2::WaitAnyDone(std::move(waits));
    std::lock_guard lock(state_->mu);
    if (attempt->done->Done()) {
      if (attempt->err) co_return attempt->err;
      co_return attempt->conn;
    }
    co_return ctx->Err();
  }

  // The attempt stays pending until it has wound down: callers arriving
  // meanwhile wait for it and hear the cause. Always no error.
  Error CloseWithError(Error err) {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<Attempt> attempt;
    {
      std::lock_guard lock(state_->mu);
      conn = std::move(state_->conn);
      state_->conn.reset();
      attempt = state_->pending;
      if (attempt) {
        attempt->discarded = true;
        attempt->cause = err;
      }
    }
    if (attempt) attempt->cancel(err);
    if (conn) conn->CloseWithError(err);
    return {};
  }

  std::shared_ptr<Conn> Current() const {
    std::lock_guard lock(state_->mu);
    return state_->conn && state_->conn->Active() ? state_->conn : nullptr;
  }

 private:
  struct Attempt {
    ContextPtr done;
    CancelFunc close_done;
    CancelFunc cancel;
    std::shared_ptr<Conn> conn;
    Error err;
    bool discarded = false;
    Error cause;
  };
  struct State {
    ContextPtr parent;
    Dial dial;
    std::mutex mu;
    std::shared_ptr<Conn> conn;
    std::shared_ptr<Attempt> pending;
  };

  static boost::asio::awaitable<void> Complete(std::shared_ptr<State> state, std::shared_ptr<Attempt> attempt,
                                               ContextPtr attempt_ctx) {
    auto r = co_await state->dial(attempt_ctx);
    attempt->cancel(Error());
    std::shared_ptr<Conn> late;
    {
      std::lock_guard lock(state->mu);
      if (attempt->discarded) {
        attempt->err = attempt->cause ? attempt->cause : (r ? Error() : r.error());
        if (r) late = *r;
      } else if (r) {
        attempt->conn = *r;
        state->conn = *r;
      } else {
        attempt->err = r.error();
      }
      if (state->pending == attempt) state->pending.reset();
      attempt->close_done(Error());
    }
    if (late) late->CloseWithError(attempt->err ? attempt->err : adapter::ErrClosed());
  }

  std::shared_ptr<State> state_;
};

}  // namespace corvane::vellquic
