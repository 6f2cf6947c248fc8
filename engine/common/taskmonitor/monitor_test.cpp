/*
 * Runs the watchdog and the timer queue against the real clock, with a logger that keeps its lines
 * in memory.
 */
#include "engine/common/taskmonitor/monitor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "engine/common/taskmonitor/timer_queue.h"

namespace corvane::taskmonitor {
namespace {

using namespace std::chrono_literals;

class RecordingLogger : public log::Logger {
 public:
  bool Enabled(uint8_t) const override { return true; }
  void Log(const ContextPtr&, uint8_t level, std::string_view message) override {
    std::lock_guard lock(mu);
    lines.emplace_back(level, std::string(message));
  }
  std::vector<std::pair<uint8_t, std::string>> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  // Guards lines: the queue's thread appends while the test thread reads.
  std::mutex mu;
  std::vector<std::pair<uint8_t, std::string>> lines;
};

TEST(Monitor, WarnsOnlyForStepsThatOutliveTheTimeout) {
  auto logger = std::make_shared<RecordingLogger>();
  Monitor monitor(logger, 50ms);
  monitor.Start("start ", "outbound/direct[", "direct", "]");
  monitor.Finish();  // in time: nothing
  monitor.Start("close ", "inbound/mixed[in]");
  // Three times the 50ms time-out, which leaves the queue's thread room to log before Finish.
  std::this_thread::sleep_for(150ms);
  monitor.Finish();
  auto lines = logger->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, log::LevelWarn);
  EXPECT_EQ(lines[0].second, "close inbound/mixed[in] take too much time to finish!");
}

TEST(TimerQueue, CancelTellsWhetherTheCallRan) {
  auto& q = TimerQueue::Global();
  std::atomic<int> runs{0};
  uint64_t later = q.Schedule(TimerQueue::Clock::now() + 1h, [&] { ++runs; });
  uint64_t soon = q.Schedule(TimerQueue::Clock::now(), [&] { ++runs; });
  // Ends as soon as the due call has run, or gives up after 100 waits of 5ms, about half a second.
  for (int i = 0; i < 100 && runs == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runs.load(), 1);
  // The worker forgets an id before it runs the call, so there is nothing left to cancel.
  EXPECT_FALSE(q.Cancel(soon));
  EXPECT_TRUE(q.Cancel(later));
  EXPECT_FALSE(q.Cancel(later));
}

}  // namespace
}  // namespace corvane::taskmonitor
