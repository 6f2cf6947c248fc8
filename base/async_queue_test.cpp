/*
 * Puts the bounded queue through three settings: refusals and hand-out after a close, the ways a
 * suspended Push or Pop ends, and heavy traffic across threads. The first two tests drive their
 * coroutine with io.run() on the test thread and read its status from a future afterwards. The
 * last runs one io_context on four threads and gives each coroutine its own strand, so coroutines
 * run in parallel while none runs on two threads at once.
 */
#include "base/async_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(AsyncQueueTest, TryPushRefusesWhenFullOrClosedAndLeavesTheValue) {
  asio::io_context io;
  AsyncQueue<std::unique_ptr<int>> q(io.get_executor(), 2);
  auto one = std::make_unique<int>(1), two = std::make_unique<int>(2), three = std::make_unique<int>(3);
  EXPECT_EQ(q.TryPush(std::move(one)), QueueStatus::kOk);
  EXPECT_EQ(q.TryPush(std::move(two)), QueueStatus::kOk);
  // std::move is only a cast here; TryPush moves from its argument at push_back, which a refusal
  // never reaches.
  EXPECT_EQ(q.TryPush(std::move(three)), QueueStatus::kFull);
  ASSERT_NE(three, nullptr);  // a refused value stays with the caller
  EXPECT_EQ(**q.TryPop(), 1);
  // One of the two slots is free by now, so the next refusal can only come from the close.
  q.Close();
  EXPECT_EQ(q.TryPush(std::move(three)), QueueStatus::kClosed);
  ASSERT_NE(three, nullptr);
  // What was accepted before the close is still handed out, then the close.
  auto rest = [&]() -> asio::awaitable<std::vector<QueueStatus>> {
    std::vector<QueueStatus> out;
    auto a = co_await q.Pop();
    EXPECT_EQ(**a.value, 2);
    out.push_back(a.status);
    auto b = co_await q.Pop();
    out.push_back(b.status);
    co_return out;
  };
  // The coroutine uses the closure's captures after this call, so the lambda is a named local that
  // outlives io.run().
  auto fut = asio::co_spawn(io, rest(), asio::use_future);
  io.run();
  EXPECT_EQ(fut.get(), (std::vector<QueueStatus>{QueueStatus::kOk, QueueStatus::kClosed}));
}

// A waiting Push and a waiting Pop end by the other side, by Close and by the
// caller's cancellation.
TEST(AsyncQueueTest, WaitsEndByTheOtherSideCloseOrCancellation) {
  enum class End { kOtherSide, kClose, kCancel };
  struct Case {
    const char* name;
    bool pusher;  // the waiter pushes into a full queue, else pops from an empty one
    End end;
    QueueStatus want;
  };
  const Case cases[] = {
      {"pop woken by a push", false, End::kOtherSide, QueueStatus::kOk},
      {"pop woken by close", false, End::kClose, QueueStatus::kClosed},
      {"pop cancelled", false, End::kCancel, QueueStatus::kCanceled},
      {"push woken by a pop", true, End::kOtherSide, QueueStatus::kOk},
      {"push woken by close", true, End::kClose, QueueStatus::kClosed},
      {"push cancelled", true, End::kCancel, QueueStatus::kCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // With capacity 1 the single item "first" is enough to make a Push wait.
    AsyncQueue<std::string> q(io.get_executor(), 1);
    if (c.pusher) {
      ASSERT_EQ(q.TryPush("first"), QueueStatus::kOk);
    }
    asio::cancellation_signal cancel;
    auto waiter = [&]() -> asio::awaitable<QueueStatus> {
      if (c.pusher) co_return co_await q.Push("second");
      auto popped = co_await q.Pop();
      if (popped.value) {
        EXPECT_EQ(*popped.value, "late");
      }
      co_return popped.status;
    };
    // The slot travels with the completion token, which is how cancel.emit reaches the wait inside
    // Push or Pop.
    auto fut = asio::co_spawn(io, waiter(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // The coroutine is queued before this timer starts, and the delay lets it reach its wait
    // before the handler acts.
    asio::steady_timer later(io, 10ms);
    later.async_wait([&](auto) {
      switch (c.end) {
        case End::kOtherSide:
          if (c.pusher) {
            EXPECT_EQ(*q.TryPop(), "first");
          } else {
            EXPECT_EQ(q.TryPush("late"), QueueStatus::kOk);
          }
          break;
        case End::kClose:
          q.Close();
          break;
        case End::kCancel:
          // A coroutine started by co_spawn reacts only to terminal cancellation by default.
          cancel.emit(asio::cancellation_type::terminal);
          break;
      }
    });
    io.run();
    EXPECT_EQ(fut.get(), c.want);
    // The woken Push has to retry by itself: popping "first" leaves the queue empty, then the
    // second TryPush stores "second".
    if (c.pusher && c.want == QueueStatus::kOk) {
      EXPECT_EQ(*q.TryPop(), "second");
    }
  }
}

// Producers and consumers on several threads meet at a small queue: every
// item arrives once, in each producer's order as any one consumer sees it,
// and no wake-up is lost on either side (or the queue never drains).
TEST(AsyncQueueTest, CrossThreadProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 3, kConsumers = 2, kItems = 5000;
  asio::io_context io;
  AsyncQueue<std::pair<int, int>> q(io.get_executor(), 4);
  std::atomic<int> received{0};
  std::promise<void> all_in;
  auto consumer = [&]() -> asio::awaitable<std::vector<int>> {
    // These live in each coroutine's own frame, so consumers don't share them; -1 lets sequence
    // number 0 pass the first comparison.
    std::vector<int> count(kProducers, 0), last(kProducers, -1);
    for (;;) {
      auto popped = co_await q.Pop();
      if (!popped.value) break;
      auto [producer, seq] = *popped.value;
      // Greater, not one more: the other consumer may have taken the numbers between.
      EXPECT_GT(seq, last[producer]) << "producer " << producer;
      last[producer] = seq;
      count[producer]++;
      // Each increment yields a different number, so one consumer alone sees 15000 and the promise
      // is set once; a second set_value would throw.
      if (++received == kProducers * kItems) all_in.set_value();
    }
    co_return count;
  };
  auto producer = [&](int id) -> asio::awaitable<void> {
    for (int i = 0; i < kItems; i++) EXPECT_EQ(co_await q.Push({id, i}), QueueStatus::kOk);
  };
  std::vector<std::future<std::vector<int>>> consumers;
  for (int c = 0; c < kConsumers; c++) {
    consumers.push_back(asio::co_spawn(asio::make_strand(io), consumer(), asio::use_future));
  }
  for (int p = 0; p < kProducers; p++) asio::co_spawn(asio::make_strand(io), producer(p), asio::detached);
  std::vector<std::thread> threads;
  // Threads start after the spawns, since run() returns at once when the io_context has no work.
  for (int t = 0; t < 4; t++) threads.emplace_back([&] { io.run(); });
  bool drained = all_in.get_future().wait_for(60s) == std::future_status::ready;
  // Consumers loop until Pop brings no value; the close ends them, so run() can return and the
  // joins finish.
  q.Close();
  if (!drained) io.stop();
  // Join before the assertion, which returns on failure: destroying a joinable thread terminates
  // the process.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(drained) << "a wake-up was lost: " << received << " items arrived";
  std::vector<int> total(kProducers, 0);
  for (auto& c : consumers) {
    auto count = c.get();
    for (int p = 0; p < kProducers; p++) total[p] += count[p];
  }
  EXPECT_EQ(total, std::vector<int>(kProducers, kItems));
}

}  // namespace
}  // namespace tarvo
