#pragma once
// Running test coroutines: to their end on a loop of their own, or from a
// test thread on an executor that others also run.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "engine/testing/base.h"

namespace corvane::testing {

namespace asio = boost::asio;

// Fatal checks inside test coroutines, which cannot use the ASSERT macros.
#define CO_ASSERT_TRUE(c)           \
  if (!(c)) {                       \
    ADD_FAILURE() << "failed: " #c; \
    co_return;                      \
  }
#define CO_ASSERT_EQ(a, b) CO_ASSERT_TRUE((a) == (b))
#define CO_ASSERT_NE(a, b) CO_ASSERT_TRUE((a) != (b))

// Runs one test coroutine to its end on a fresh io_context; fails the test when
// it takes longer than the limit.
class Loop {
 public:
  void Run(asio::awaitable<void> body, std::chrono::seconds limit = std::chrono::seconds(20));
  asio::io_context ioc;
};

template <typename T>
asio::awaitable<std::optional<T>> AsOptional(asio::awaitable<T> aw) {
  co_return co_await std::move(aw);
}

// Runs a coroutine on `executor` and waits for its result.
template <typename T>
T Await(asio::any_io_executor executor, asio::awaitable<T> aw) {
  auto f = asio::co_spawn(executor, AsOptional(std::move(aw)), asio::use_future);
  return std::move(*f.get());
}

// Runs a coroutine on `io` from this thread until it ends; other work queued
// on `io` (a listener's pending accept) may stay behind for the next call.
template <typename T>
T RunUntilDone(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
  while (!out && io.run_one()) {
  }
  io.restart();
  return std::move(*out);
}

// Waits on the coroutine's own executor, leaving it free for the work being
// waited for, until done() holds; false after `limit`.
asio::awaitable<bool> WaitFor(std::function<bool()> done,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace corvane::testing
