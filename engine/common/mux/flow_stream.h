#pragma once
// A multiplexed session keeps its streams' state on its own strand, beside
// its receive loop and the other streams' writes; a flow on another strand
// must cross there for every call that touches it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "engine/adapter/conn.h"

namespace corvane::mux {

namespace asio = boost::asio;

namespace internal {
template <typename T>
asio::awaitable<std::optional<T>> AsOptional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}
}  // namespace internal

// Runs `op` on `executor` (a session's strand) and hands its result back to
// the caller's executor; in place when the caller runs there already. `op`
// should be a coroutine of its own, so that the call itself, not only what
// it awaits, runs on `executor`.
template <typename T>
asio::awaitable<T> OnExecutor(asio::any_io_executor executor, asio::awaitable<T> op) {
  const auto caller = co_await asio::this_coro::executor;
  if (caller == executor) co_return co_await std::move(op);
  auto r = co_await asio::co_spawn(executor, internal::AsOptional(std::move(op)), asio::use_awaitable);
  co_return std::move(*r);
}

// A session's stream for a flow awaiting it from `flow`: reads and writes
// cross to the stream's own executor and back, and `flow` is the executor the
// wrapper reports. The stream itself when the flow runs on the session's
// strand. Close, CloseWrite and the deadlines pass straight on: the sessions
// take them from any thread.
adapter::StreamPtr ForFlow(adapter::StreamPtr stream, const asio::any_io_executor& flow);

}  // namespace corvane::mux
