#include "base/async_event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace tarvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using WaitResult = AsyncEvent::WaitResult;

// Runs `op` on a fresh io_context until it completes.
template <typename F>
auto RunOne(F op) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, op(io.get_executor()), asio::use_future);
  io.run();
  return fut.get();
}

TEST(AsyncEventTest, ANotificationWithNobodyWaitingIsKeptForTheNextWait) {
  auto results = RunOne([](asio::any_io_executor ex) -> asio::awaitable<std::vector<WaitResult>> {
    AsyncEvent event(ex);
    event.Notify();
    event.Notify();  // folds into the first
    std::vector<WaitResult> out;
    auto first = co_await event.Wait();
    out.push_back(first);
    // Nothing is set now: the second wait ends only by the close below.
    asio::steady_timer later(ex, 20ms);
    later.async_wait([&](auto) { event.Close(); });
    auto second = co_await event.Wait();
    out.push_back(second);
    auto third = co_await event.Wait();  // closed stays closed
    out.push_back(third);
    co_return out;
  });
  EXPECT_EQ(results,
            (std::vector<WaitResult>{WaitResult::kNotified, WaitResult::kClosed, WaitResult::kClosed}));
}

TEST(AsyncEventTest, CancellingTheWaiterEndsTheWait) {
  auto result = RunOne([](asio::any_io_executor ex) -> asio::awaitable<WaitResult> {
    AsyncEvent event(ex);
    asio::cancellation_signal cancel;
    auto waiting =
        asio::co_spawn(ex, event.Wait(), asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
    asio::steady_timer later(ex, 10ms);
    later.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    co_return co_await std::move(waiting);
  });
  EXPECT_EQ(result, WaitResult::kCanceled);
}

// A producer on other threads and a consumer on a strand that checks a queue,
// then waits: no hand-over may be lost, or the consumer never finishes.
TEST(AsyncEventTest, NoWakeUpIsLostAcrossThreads) {
  constexpr int kItems = 20000;
  asio::io_context io;
  auto strand = asio::make_strand(io);
  AsyncEvent event(strand);
  std::mutex mu;
  std::deque<int> queue;
  auto consumer = [&]() -> asio::awaitable<int> {
    int got = 0;
    while (got < kItems) {
      {
        std::lock_guard lock(mu);
        got += static_cast<int>(queue.size());
        queue.clear();
      }
      if (got >= kItems) break;
      auto woken = co_await event.Wait();
      if (woken != WaitResult::kNotified) break;
    }
    co_return got;
  };
  auto done = asio::co_spawn(strand, consumer(), asio::use_future);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; t++) threads.emplace_back([&] { io.run(); });
  std::thread producer([&] {
    for (int i = 0; i < kItems; i++) {
      {
        std::lock_guard lock(mu);
        queue.push_back(i);
      }
      event.Notify();
    }
  });
  producer.join();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "a wake-up was lost";
  EXPECT_EQ(done.get(), kItems);
  for (auto& t : threads) t.join();
}

// Queues and locks built on the event have several waiters at once: each
// notification wakes one, the longest waiting first, and none is dropped.
TEST(AsyncEventTest, EachNotificationWakesOneOfSeveralWaitersInTurn) {
  auto order = RunOne([](asio::any_io_executor ex) -> asio::awaitable<std::vector<int>> {
    AsyncEvent event(ex);
    std::vector<int> woken;
    auto waiter = [&](int id) -> asio::awaitable<void> {
      auto result = co_await event.Wait();
      if (result == WaitResult::kNotified) woken.push_back(id);
    };
    std::vector<std::future<void>> waits;
    for (int i = 0; i < 3; i++) waits.push_back(asio::co_spawn(ex, waiter(i), asio::use_future));
    asio::steady_timer later(ex, 10ms);
    co_await later.async_wait(asio::use_awaitable);
    event.Notify();
    event.Notify();
    later.expires_after(10ms);
    co_await later.async_wait(asio::use_awaitable);
    auto after_two = woken;
    event.Notify();
    later.expires_after(10ms);
    co_await later.async_wait(asio::use_awaitable);
    after_two.push_back(-1);
    after_two.insert(after_two.end(), woken.begin(), woken.end());
    co_return after_two;
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, -1, 0, 1, 2}));
}

// Writers whose writes yield in the middle never overlap; a waiter cancelled
// while another writes leaves without the turn, and the rest still get it.
// The first write ends only when the test says so: no step hangs on a timer
// the machine's load could reorder.
TEST(AsyncTurnTest, WritesDoNotOverlapAndACancelledWaiterLeavesTheLine) {
  auto log = RunOne([](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    AsyncTurn turn(ex);
    AsyncEvent first_may_end(ex);
    std::vector<std::string> out;
    auto writer = [&](std::string id) -> asio::awaitable<void> {
      if (co_await turn.Take() != WaitResult::kNotified) {
        out.push_back(id + " left");
        co_return;
      }
      out.push_back(id + " writes");
      if (id == "a") {
        co_await first_may_end.Wait();
      } else {
        co_await asio::post(ex, asio::use_awaitable);  // a write that yields
      }
      out.push_back(id + " done");
      turn.Give();
    };
    auto logged = [&](const std::string& line) { return std::find(out.begin(), out.end(), line) != out.end(); };
    auto until = [&](const std::string& line) -> asio::awaitable<void> {
      while (!logged(line)) co_await asio::post(ex, asio::use_awaitable);
    };
    asio::cancellation_signal cancel;
    std::vector<std::future<void>> writes;
    writes.push_back(asio::co_spawn(ex, writer("a"), asio::use_future));
    writes.push_back(asio::co_spawn(ex, writer("b"), asio::bind_cancellation_slot(cancel.slot(), asio::use_future)));
    writes.push_back(asio::co_spawn(ex, writer("c"), asio::use_future));
    co_await until("a writes");
    // b and c started before a took the turn, so both wait for it now.
    cancel.emit(asio::cancellation_type::terminal);
    co_await until("b left");
    first_may_end.Notify();
    co_await until("c done");
    co_return out;
  });
  EXPECT_EQ(log, (std::vector<std::string>{"a writes", "b left", "a done", "c writes", "c done"}));
}

}  // namespace
}  // namespace tarvo
