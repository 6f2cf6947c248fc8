#include "base/timer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using Clock = TimerQueue::Clock;

// Records the order calls ran in and lets the test wait for a count.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ran;
  void Add(int v) {
    std::lock_guard lock(mu);
    ran.push_back(v);
    cv.notify_all();
  }
  std::vector<int> WaitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return ran.size() >= n; });
    return ran;
  }
};

TEST(TimerQueueTest, CallsRunInTimeOrderThenSchedulingOrder) {
  TimerQueue q;
  Log log;
  auto base = Clock::now() + 50ms;
  // Scheduled out of order, with ties and one already due.
  const std::pair<int, Clock::duration> calls[] = {{3, 30ms}, {1, 10ms}, {4, 30ms},
                                                   {0, -1h},  {2, 20ms}, {5, 30ms}};
  for (auto [id, offset] : calls) q.Schedule(base + offset, [&log, id] { log.Add(id); });
  EXPECT_EQ(log.WaitFor(6), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(TimerQueueTest, NoCallRunsBeforeItsTime) {
  TimerQueue q;
  Log log;
  std::vector<Clock::time_point> due(20), at(20);
  auto start = Clock::now();
  for (int i = 0; i < 20; i++) {
    // A later call first, so the thread sleeps long, then earlier ones that must wake it.
    due[i] = start + std::chrono::milliseconds(200 - 10 * i);
    q.Schedule(due[i], [&, i] {
      at[i] = Clock::now();
      log.Add(i);
    });
  }
  ASSERT_EQ(log.WaitFor(20).size(), 20u);
  for (int i = 0; i < 20; i++) EXPECT_GE(at[i], due[i]) << "call " << i;
  EXPECT_EQ(log.ran.front(), 19);
  EXPECT_EQ(log.ran.back(), 0);
}

TEST(TimerQueueTest, CancelTellsWhetherTheCallWasRemoved) {
  TimerQueue q;
  Log log;
  std::atomic<bool> release{false};
  uint64_t later = q.Schedule(Clock::now() + 1h, [&] { log.Add(1); });
  uint64_t running = q.Schedule(Clock::now(), [&] {
    log.Add(2);
    while (!release) std::this_thread::sleep_for(1ms);
  });
  ASSERT_EQ(log.WaitFor(1), (std::vector<int>{2}));
  EXPECT_FALSE(q.Cancel(running)) << "a running call cannot be removed";
  EXPECT_TRUE(q.Cancel(later));
  EXPECT_FALSE(q.Cancel(later)) << "cancelled twice";
  EXPECT_FALSE(q.Cancel(12345));
  release = true;
  // A call may cancel another, and itself, from inside the queue's thread.
  uint64_t victim = q.Schedule(Clock::now() + 20ms, [&] { log.Add(3); });
  q.Schedule(Clock::now(), [&] { log.Add(q.Cancel(victim) ? 4 : 5); });
  EXPECT_EQ(log.WaitFor(2), (std::vector<int>{2, 4}));
  EXPECT_EQ(q.Pending(), 0u);
}

// Many threads schedule and cancel at once: every call kept runs exactly once.
TEST(TimerQueueTest, SchedulesFromManyThreads) {
  constexpr int kThreads = 4, kEach = 2000;
  TimerQueue q;
  std::atomic<int> runs{0}, kept{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        uint64_t id =
            q.Schedule(Clock::now() + std::chrono::microseconds((i * 7 + t) % 500), [&] { ++runs; });
        if (i % 3 == 0 && q.Cancel(id)) continue;
        ++kept;
      }
    });
  }
  for (auto& t : threads) t.join();
  auto deadline = Clock::now() + 30s;
  while (runs < kept && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runs.load(), kept.load());
  EXPECT_EQ(q.Pending(), 0u);
}

// A queue's thread ends with it; pending calls are dropped, their captures freed.
TEST(TimerQueueTest, DestroyingTheQueueDropsPendingCallsAndJoins) {
  auto captured = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  {
    TimerQueue q;
    q.Schedule(Clock::now() + 1h, [captured, &ran] { ran = true; });
    q.Schedule(Clock::now(), [] {});
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(captured.use_count(), 1);
}

}  // namespace
}  // namespace tarvo
