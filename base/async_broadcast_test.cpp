/*
 * Checks the two ways of waiting: with the current generation on one thread, and with a generation
 * read earlier while other threads notify. Futures carry the results out of the coroutines.
 */
#include "base/async_broadcast.h"

#include <gtest/gtest.h>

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
#include <future>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using WaitResult = AsyncBroadcast::WaitResult;

TEST(AsyncBroadcastTest, WakesEveryWaiterButKeepsNoNotificationForLaterOnes) {
  asio::io_context io;
  AsyncBroadcast changes;
  changes.NotifyAll();  // nobody waits: lost on purpose
  std::vector<std::future<WaitResult>> waits;
  // Wait() reads the generation at this call, after the NotifyAll above, so these waits stay
  // pending until the timer fires.
  for (int i = 0; i < 3; i++) waits.push_back(asio::co_spawn(io, changes.Wait(), asio::use_future));
  asio::cancellation_signal cancel;
  auto canceled =
      asio::co_spawn(io, changes.Wait(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  asio::steady_timer later(io, 10ms);
  later.async_wait([&](auto) {
    // Cancelling comes first, so the fourth wait ends as kCanceled although NotifyAll follows at
    // once.
    cancel.emit(asio::cancellation_type::terminal);
    changes.NotifyAll();
  });
  io.run();
  for (auto& w : waits) EXPECT_EQ(w.get(), WaitResult::kNotified);
  EXPECT_EQ(canceled.get(), WaitResult::kCanceled);
}

// A waiter on a strand checks a counter that other threads raise, then waits
// with the generation it read first: a raise between its check and its wait
// must not be missed.
TEST(AsyncBroadcastTest, GenerationClosesTheGapBetweenCheckAndWait) {
  constexpr int kTarget = 20000;
  asio::io_context io;
  AsyncBroadcast changes;
  std::atomic<int> counter{0};
  auto waiter = [&]() -> asio::awaitable<int> {
    for (;;) {
      // Must come before the counter check: a raise after that check then changes the generation,
      // and Wait returns at once.
      uint64_t seen = changes.Generation();
      if (counter.load() >= kTarget) co_return counter.load();
      co_await changes.Wait(seen);
    }
  };
  auto done = asio::co_spawn(asio::make_strand(io), waiter(), asio::use_future);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; t++) threads.emplace_back([&] { io.run(); });
  std::thread raiser([&] {
    for (int i = 0; i < kTarget; i++) {
      // Raised before notifying, so a woken waiter sees the new value.
      ++counter;
      changes.NotifyAll();
    }
  });
  raiser.join();
  bool ready = done.wait_for(30s) == std::future_status::ready;
  // Stopping lets the threads leave run() and be joined even on failure; the assertion waits until
  // then because destroying a joinable thread ends the process.
  if (!ready) io.stop();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(ready) << "a notification was lost";
  EXPECT_EQ(done.get(), kTarget);
}

}  // namespace
}  // namespace tarvo
