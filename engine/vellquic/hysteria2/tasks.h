#pragma once
// Small coroutine helpers the client and the server share: waiting for the
// first of several contexts to end, and running an operation on another
// executor (a stream's strand).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "base/async_event.h"
#include "engine/common/context.h"

namespace corvane::vellquic::hysteria2 {

namespace asio = boost::asio;

// Returns once any of ctxs is done (at once when one already is).
inline asio::awaitable<void> WaitAnyDone(std::vector<ContextPtr> ctxs) {
  auto event = std::make_shared<tarvo::AsyncEvent>(co_await asio::this_coro::executor);
  std::vector<Context::Registration> regs;
  regs.reserve(ctxs.size());
  for (const auto& c : ctxs) {
    std::weak_ptr<tarvo::AsyncEvent> weak = event;
    regs.push_back(c->OnDone([weak](const Error&) {
      if (auto e = weak.lock()) e->Notify();
    }));
  }
  for (;;) {
    for (const auto& c : ctxs) {
      if (c->Done()) co_return;
    }
    if (co_await event->Wait() != tarvo::AsyncEvent::WaitResult::kNotified) co_return;
  }
}

namespace internal {
template <typename T>
asio::awaitable<std::optional<T>> Optional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}
}  // namespace internal

// Runs op on executor and hands its result back to the caller's.
template <typename T>
asio::awaitable<T> RunOnExecutor(asio::any_io_executor executor, asio::awaitable<T> op) {
  auto r = co_await asio::co_spawn(executor, internal::Optional(std::move(op)), asio::use_awaitable);
  co_return std::move(*r);
}

}  // namespace corvane::vellquic::hysteria2
