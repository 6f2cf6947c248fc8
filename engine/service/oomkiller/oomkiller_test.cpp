#include "engine/service/oomkiller/oomkiller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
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

Result<TimerConfig> ConfigFrom(const std::string& json) {
  auto ctx = include::Context(corvane::Context::Background());
  auto parsed = option::ParseOptions(ctx, R"({"services":[{"type":"oom-killer","tag":"m")" +
                                              std::string(json.empty() ? "" : ",") + json + "}]}");
  if (!parsed) return parsed.error();
  auto* options = dynamic_cast<OOMKillerServiceOptions*>(parsed->services.at(0).options.get());
  if (!options) return Error::New("not decoded as the service's record");
  return BuildTimerConfig(*options);
}

TEST(OOMKillerConfig, TextsAndDefaults) {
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
      EXPECT_NE(config.error().Text().find(c.error), std::string::npos) << config.error().Text();
      continue;
    }
    ASSERT_TRUE(config) << config.error().Text();
    EXPECT_EQ(config->memory_limit, c.limit);
  }
  auto defaults = ConfigFrom(R"("checks_before_limit":0)");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->safety_margin, 5 * kMiB);
  EXPECT_EQ(defaults->min_interval, 500ms);
  EXPECT_EQ(defaults->max_interval, 10s);
  EXPECT_EQ(defaults->checks_before_limit, 4);
}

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

TEST(OOMKillerUsage, CountsHeapAndStacks) {
  uint64_t before = ProcessMemoryUsage();
  EXPECT_GT(before, 0u);
  // A thread more reserves one more stack.
  std::atomic<bool> stop{false};
  std::thread t([&] {
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  EXPECT_GT(ProcessMemoryUsage(), before);
  stop = true;
  t.join();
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

TimerConfig FastConfig(uint64_t limit) {
  TimerConfig config;
  config.memory_limit = limit;
  config.min_interval = 10ms;
  config.max_interval = 20ms;
  config.checks_before_limit = 4;
  return config;
}

TEST(OOMKillerService, ActsOnlyInTheStartStageAndOnlyWithALimit) {
  Watched w(FastConfig(0), {0});
  for (auto stage : adapter::ListStartStages()) {
    if (stage == adapter::StartStateStart) continue;
    EXPECT_FALSE(w.service->Start(stage));
  }
  Error err = w.service->Start(adapter::StartStateStart);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "memory pressure monitoring is not available on this platform without memory_limit");
  EXPECT_EQ(w.Polls(), 0u);
  EXPECT_EQ(w.service->Type(), "oom-killer");
  EXPECT_EQ(w.service->Tag(), "m");
}

TEST(OOMKillerService, ResetsAtEveryPollAtOrAboveTheLimitAndStopsAtClose) {
  // Start measures 10 MiB; then exactly the limit, above it, below it.
  Watched w(FastConfig(64 * kMiB), {10 * kMiB, 64 * kMiB, 80 * kMiB, 20 * kMiB});
  ASSERT_FALSE(w.service->Start(adapter::StartStateStart));
  EXPECT_TRUE(w.logger->Has("started memory monitor with limit: 64 MiB"));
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
  auto guard = boost::asio::make_work_guard(*io);
  std::thread runner([io] { io->run(); });
  ASSERT_FALSE((*box)->Start());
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
    EXPECT_NE(all.find("started memory monitor with limit: 0 MiB"), std::string::npos) << all;
    EXPECT_NE(all.find("memory threshold reached, usage: "), std::string::npos) << all;
  }
  EXPECT_FALSE((*box)->Close());
  size_t after_close = count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(), after_close);
  guard.reset();
  io->stop();
  runner.join();
}

}  // namespace
}  // namespace corvane::oomkiller
