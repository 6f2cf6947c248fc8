/*
 * Checks the memory monitor from four sides: parsing its settings, computing the next wait,
 * measuring real stacks, and running the timer loop. The parsing tests go through the engine's own
 * option parser, and the interval tests call NextInterval directly. The loop tests start a Service
 * with short intervals and replaced hooks, so scripted or live figures flow in and resets and
 * releases are counted. The last test runs a complete engine and reads its log file instead. The
 * loop tests wait by polling a counter with a time bound, then close the service before the
 * counters and buffers its hooks refer to are destroyed.
 */
#include "engine/service/oomkiller/oomkiller.h"

#include <alloca.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/adapter/service_map.h"
#include "engine/include/registry.h"
#include "engine/instance/corvane.h"
#include "engine/option/options.h"
#include "engine/route/router.h"
#include "engine/testing/logger.h"
#include "engine/testing/runtime.h"

namespace corvane::oomkiller {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLogger;

constexpr uint64_t kMiB = 1024 * 1024;

// Wraps the given members into a one-service document and runs it through the real parser, so unit
// texts and durations are decoded as for a user's file. Parser errors and BuildTimerConfig errors
// come back through the same Result, and a case need not say which stage refused it.
Result<TimerConfig> ConfigFrom(const std::string& json) {
  auto ctx = include::Context(corvane::Context::Background());
  auto parsed = option::ParseOptions(ctx, R"({"services":[{"type":"oom-killer","tag":"m")" +
                                              std::string(json.empty() ? "" : ",") + json + "}]}");
  if (!parsed) return parsed.error();
  // The parser stores the options behind a base pointer. The cast yields null if the type name was
  // registered with another record, and that becomes a plain error instead of a crash.
  auto* options = dynamic_cast<OOMKillerServiceOptions*>(parsed->services.at(0).options.get());
  if (!options) return Error::New("not decoded as the service's record");
  return BuildTimerConfig(*options);
}

TEST(OOMKillerConfig, TextsAndDefaults) {
  // The rows with several bad values fix the order of the checks: signs of the intervals first,
  // then max against min, then the number of checks. A lone min_interval of 20s fails because the
  // default max_interval is 10s.
  struct Case {
    const char* json;
    const char* error;  // empty: valid
    uint64_t limit;
  } cases[] = {
      {R"("memory_limit":"512 MB")", "", 512 * kMiB},
      {R"("memory_limit":"512mb")", "", 512 * kMiB},
      {R"("memory_limit":1073741824)", "", 1024 * kMiB},
      {R"("memory_limit":"512 MiB")", "unsupported unit: MiB", 0},
      {R"("memory_limit":"512")", "unsupported unit: ", 0},
      {R"("min_interval":"20s")", "max_interval must be greater than or equal to min_interval", 0},
      {R"("min_interval":"-1s")", "min_interval must be greater than 0", 0},
      {R"("max_interval":"-1s")", "max_interval must be greater than 0", 0},
      {R"("min_interval":"-1s","max_interval":"-1s")", "min_interval must be greater than 0", 0},
      {R"("checks_before_limit":-1)", "checks_before_limit must be greater than 0", 0},
      {R"("max_interval":"1s","min_interval":"2s","checks_before_limit":-1)",
       "max_interval must be greater than or equal to min_interval", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto config = ConfigFrom(c.json);
    if (*c.error) {
      ASSERT_FALSE(config);
      // A substring match, because the parser may put a field path or other context around the
      // message.
      EXPECT_NE(config.error().Text().find(c.error), std::string::npos) << config.error().Text();
      continue;
    }
    ASSERT_TRUE(config) << config.error().Text();
    EXPECT_EQ(config->memory_limit, c.limit);
  }
  // An explicit zero for checks_before_limit counts as unset and yields the default of 4, while
  // the table above shows that -1 is refused.
  auto defaults = ConfigFrom(R"("checks_before_limit":0)");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->safety_margin, 5 * kMiB);
  EXPECT_EQ(defaults->min_interval, 500ms);
  EXPECT_EQ(defaults->max_interval, 10s);
  EXPECT_EQ(defaults->checks_before_limit, 4);
}

// The safety margin stays 0 here, so the distance to the limit is simply limit minus usage. The
// first row: 512 - 400 leaves 112 MiB, which at 10 MiB per second lasts 11.2s, and a quarter of
// that is 2.8s. The very fast row gives 12 / 400 * 500ms / 4 = 3.75ms and is raised to the 500ms
// minimum. Without growth, or once the limit is reached, the maximum is expected.
TEST(OOMKillerInterval, AdaptsToGrowth) {
  TimerConfig config;
  config.memory_limit = 512 * kMiB;
  config.min_interval = 500ms;
  config.max_interval = 10s;
  config.checks_before_limit = 4;
  struct Case {
    const char* name;
    uint64_t usage;
    int64_t growth;
    Duration last;
    Duration want;
  } cases[] = {
      {"the worked example", 400 * kMiB, 10 * kMiB, 1s, 2800ms},
      {"flat", 400 * kMiB, 0, 1s, 10s},
      {"shrinking", 400 * kMiB, -static_cast<int64_t>(kMiB), 1s, 10s},
      {"very fast growth", 500 * kMiB, 400 * kMiB, 500ms, 500ms},
      {"slow growth far from the limit", kMiB, 1, 10s, 10s},
      {"exactly at the limit", 512 * kMiB, 10 * kMiB, 1s, 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextInterval(config, c.usage, c.growth, c.last), c.want);
  }
}

// Intervals of 10 to 20ms let a test see several polls within a fraction of a second. The safety
// margin keeps its zero default.
TimerConfig FastConfig(uint64_t limit) {
  TimerConfig config;
  config.memory_limit = limit;
  config.min_interval = 10ms;
  config.max_interval = 20ms;
  config.checks_before_limit = 4;
  return config;
}

// Threads parked after each has used the given share of its own stack; the
// pages it touched stay resident until it ends.
class ParkedThreads {
 public:
  ParkedThreads(int count, size_t touch) : touch_(touch) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The size is set explicitly so the reservation doesn't depend on the system's default:
    // sixteen such threads reserve 128 MiB, twice the limit used below.
    pthread_attr_setstacksize(&attr, 8 * kMiB);
    for (int i = 0; i < count; ++i) {
      pthread_t t;
      if (pthread_create(&t, &attr, &ParkedThreads::Run, this) == 0) threads_.push_back(t);
    }
    pthread_attr_destroy(&attr);
    std::unique_lock lock(mu_);
    // Waits for the threads that were really created, so a failed pthread_create can't hang the
    // constructor; the test compares size() with the number it asked for. Once this returns, the
    // stack pages have been touched and can be measured.
    cv_.wait(lock, [&] { return ready_ == threads_.size(); });
  }
  ~ParkedThreads() {
    {
      // The flag is set under the mutex so that a thread between testing it and going to sleep
      // can't miss the wakeup. The joins must follow, since the threads use this object's mutex
      // and condition variable.
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
  }
  size_t size() const { return threads_.size(); }

 private:
  // Kept out of line so that the stack block is released on return, before the thread parks. The
  // volatile writes can't be dropped, and one write per 4096 bytes is enough to make a 4 KiB page
  // resident.
  [[gnu::noinline]] static void Touch(size_t bytes) {
    if (bytes == 0) return;
    auto* p = static_cast<volatile char*>(alloca(bytes));
    for (size_t i = 0; i < bytes; i += 4096) p[i] = 1;
  }
  static void* Run(void* arg) {
    auto* self = static_cast<ParkedThreads*>(arg);
    Touch(self->touch_);
    std::unique_lock lock(self->mu_);
    ++self->ready_;
    self->cv_.notify_all();
    self->cv_.wait(lock, [&] { return self->released_; });
    return nullptr;
  }

  size_t touch_;
  std::vector<pthread_t> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t ready_ = 0;
  bool released_ = false;
};

// Idle threads cost the pages they touched, not their 8 MiB reservations, so
// a small limit holds on an idle process; stacks in real use still count and
// still reach it.
TEST(OOMKillerUsage, CountsStacksByWhatTheyUse) {
  struct Case {
    const char* name;
    int threads;
    size_t touch;
    bool reset;
  } cases[] = {
      {"sixteen idle threads", 16, 0, false},
      {"twelve threads that used 6 MiB of stack each", 12, 6 * kMiB, true},
  };
  // The limit sits between the two readings of a stack: sixteen idle threads reserve 128 MiB but
  // touch little, while twelve threads with 6 MiB each really hold 72 MiB.
  const uint64_t limit = 64 * kMiB;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParkedThreads parked(c.threads, c.touch);
    ASSERT_EQ(parked.size(), static_cast<size_t>(c.threads));
    const uint64_t usage = ProcessMemoryUsage();
    if (c.reset) {
      EXPECT_GE(usage, c.threads * c.touch) << usage / kMiB << " MiB";
    } else {
      EXPECT_LT(usage, limit / 2) << usage / kMiB << " MiB";
    }

    testing::Runtime rt;
    std::atomic<int> polls{0};
    std::atomic<int> resets{0};
    Hooks hooks;
    hooks.usage = [&] {
      ++polls;
      return ProcessMemoryUsage();
    };
    hooks.reset_network = [&] { ++resets; };
    // Releasing does nothing here, so the monitor's own action can't lower the figure it is judged
    // by.
    hooks.release = [] {};
    auto service = std::make_shared<Service>(rt.io->get_executor(), std::make_shared<CaptureLogger>(), "m",
                                             FastConfig(limit), std::move(hooks));
    ASSERT_FALSE(service->Start(adapter::StartStateStart));
    // Waits at most about two seconds for four measurements, which gives a slow machine time
    // without delaying a fast one.
    for (int i = 0; i < 400 && polls < 4; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(service->Close());
    ASSERT_GE(polls.load(), 4);
    EXPECT_EQ(resets.load() > 0, c.reset) << resets.load() << " resets in " << polls.load() << " polls";
  }
}

// A service on a test runtime with scripted usage figures.
struct Watched {
  testing::Runtime rt;
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
  std::mutex mu;
  std::vector<uint64_t> figures;  // the last repeats
  size_t next = 0;
  std::atomic<int> resets{0};
  std::atomic<int> releases{0};
  std::shared_ptr<Service> service;

  Watched(TimerConfig config, std::vector<uint64_t> usage) : figures(std::move(usage)) {
    Hooks hooks;
    // Hands out the scripted figures in order and repeats the last one for as long as the service
    // polls. The list must hold at least one figure, because size() - 1 would wrap around on an
    // empty one. The mutex is needed because the hook and the test's own Polls() may run on
    // different threads.
    hooks.usage = [this] {
      std::lock_guard lock(mu);
      uint64_t v = figures[std::min(next, figures.size() - 1)];
      ++next;
      return v;
    };
    hooks.reset_network = [this] { ++resets; };
    hooks.release = [this] { ++releases; };
    service = std::make_shared<Service>(rt.io->get_executor(), logger, "m", config, std::move(hooks));
  }
  size_t Polls() {
    std::lock_guard lock(mu);
    return next;
  }
};

TEST(OOMKillerService, ActsOnlyInTheStartStageAndOnlyWithALimit) {
  Watched w(FastConfig(0), {0});
  for (auto stage : adapter::ListStartStages()) {
    if (stage == adapter::StartStateStart) continue;
    EXPECT_FALSE(w.service->Start(stage));
  }
  Error err = w.service->Start(adapter::StartStateStart);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "memory pressure monitoring is not available on this platform without memory_limit");
  // The start is refused before usage is measured even once.
  EXPECT_EQ(w.Polls(), 0u);
  EXPECT_EQ(w.service->Type(), "oom-killer");
  EXPECT_EQ(w.service->Tag(), "m");
}

TEST(OOMKillerService, ResetsAtEveryPollAtOrAboveTheLimitAndStopsAtClose) {
  // Start measures 10 MiB; then exactly the limit, above it, below it.
  Watched w(FastConfig(64 * kMiB), {10 * kMiB, 64 * kMiB, 80 * kMiB, 20 * kMiB});
  ASSERT_FALSE(w.service->Start(adapter::StartStateStart));
  EXPECT_TRUE(w.logger->Has("started memory monitor with limit: 64 MiB"));
  // Six measurements cover the one made by Start, the three scripted figures after it and two
  // repeats of 20 MiB, so extra resets below the limit would show up in the counts.
  for (int i = 0; i < 300 && w.Polls() < 6; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(w.Polls(), 6u);
  EXPECT_EQ(w.logger->Count("memory threshold reached, usage: 64 MiB, resetting network"), 1u);
  EXPECT_EQ(w.logger->Count("memory threshold reached, usage: 80 MiB, resetting network"), 1u);
  EXPECT_EQ(w.resets.load(), 2);
  EXPECT_EQ(w.releases.load(), 2);
  // A second start of the stage keeps the one timer.
  ASSERT_FALSE(w.service->Start(adapter::StartStateStart));
  EXPECT_FALSE(w.service->Close());
  size_t polls = w.Polls();
  // 100ms is at least five of the longest intervals, so a timer left over from the second Start
  // would have polled in this time.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w.Polls(), polls);
  EXPECT_FALSE(w.service->Close());
}

// The engine as users configure it: the service resets the real router's
// network and logs at each poll while the process holds more than the limit.
TEST(OOMKillerEngine, SmallLimitLogsAtEachPollUntilClosed) {
  testing::TempDir dir;
  auto log_path = (dir.path / "engine.log").string();
  route::RegisterCoreConstructors();
  auto ctx = include::Context(corvane::Context::Background());
  auto io = std::make_shared<boost::asio::io_context>();
  // Registers the test's own event loop in the context, so the engine's timers run on the runner
  // thread below.
  adapter::RegisterService<boost::asio::io_context>(ctx, io);
  auto parsed = option::ParseOptions(ctx, R"({"log":{"level":"info","output":")" + log_path +
                                              R"("},"services":[{"type":"oom-killer","tag":"m",
      "memory_limit":"1kb","min_interval":"20ms","max_interval":"20ms"}]})");
  ASSERT_TRUE(parsed) << parsed.error().Text();
  Options options;
  options.options = std::move(*parsed);
  options.context = ctx;
  auto box = Corvane::New(std::move(options));
  ASSERT_TRUE(box) << box.error().Text();
  // Keeps run() from returning while nothing is pending, as the runner starts before the engine
  // has queued its work.
  auto guard = boost::asio::make_work_guard(*io);
  std::thread runner([io] { io->run(); });
  ASSERT_FALSE((*box)->Start());
  // Opens the file anew at each call, so lines appended since the last count are seen.
  auto count = [&] {
    std::ifstream in(log_path);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) n += line.find("resetting network") != std::string::npos;
    return n;
  };
  for (int i = 0; i < 400 && count() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(count(), 3u);
  {
    std::string all = testing::ReadFile(log_path);
    // The 1kb limit is less than one MiB and is logged as 0 MiB after rounding down. It also lies
    // far below what a running process holds, so each poll finds it exceeded.
    EXPECT_NE(all.find("started memory monitor with limit: 0 MiB"), std::string::npos) << all;
    EXPECT_NE(all.find("memory threshold reached, usage: "), std::string::npos) << all;
  }
  EXPECT_FALSE((*box)->Close());
  size_t after_close = count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(), after_close);
  // The guard goes first, then the loop is stopped and the thread joined; destroying a std::thread
  // that is still joinable would end the process.
  guard.reset();
  io->stop();
  runner.join();
}

}  // namespace
}  // namespace corvane::oomkiller
