// The traffic demo's random model against values worked out by hand from
// scripted draws, its long-run bounds with a fixed seed, the blend when the
// product is switched on, and playback only while the widget is shown.

#include "desktop/app/view/traffic_demo.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "desktop/app/testing/widgets.h"

namespace tarvo::app {
namespace {

// Draws given by the test: integers by their bounds (the lower bound when
// none is queued), reals and coins in order (0.5 and heads when none is).
class ScriptedRandom : public DemoRandom {
 public:
  std::map<std::pair<int, int>, std::deque<int>> between;
  std::deque<double> units;
  std::deque<bool> coins;

  int Between(int a, int b) override {
    auto& q = between[{a, b}];
    if (q.empty()) return a;
    int v = q.front();
    q.pop_front();
    EXPECT_TRUE(v >= a && v <= b) << v << " outside " << a << ".." << b;
    return v;
  }
  double Unit() override {
    if (units.empty()) return 0.5;
    double v = units.front();
    units.pop_front();
    return v;
  }
  bool Coin() override {
    if (coins.empty()) return true;
    bool v = coins.front();
    coins.pop_front();
    return v;
  }
};

TEST(TrafficDemoSource, FirstSampleWorkedOutByHand) {
  auto r = std::make_unique<ScriptedRandom>();
  r->between[{32, 103}] = {40};
  r->between[{7, 36}] = {10};
  // Calm target 1.5 + 3 * 0.5 = 3; noise 0.5 for the drift, -0.5 for the value.
  r->units = {0.5, 0.75, 0.25};
  _TrafficDemoSource source(std::move(r));
  TrafficSample s = source.next();
  // drift = 0.5 * 1.6 = 0.8; value = 0.8 - 0.5 * 3 = -0.7.
  ASSERT_TRUE(s.direct.has_value());
  EXPECT_NEAR(*s.direct, 44.3, 1e-9);
  EXPECT_NEAR(s.proxy, -0.7 * 0.22 + 45, 1e-9);
}

TEST(TrafficDemoSource, RoughRegimeMovesTheJitterLevelByFourteenPercent) {
  auto r = std::make_unique<ScriptedRandom>();
  r->between[{32, 103}] = {100};
  r->coins = {false};
  // Rough target 3 + 13 * 0.5 = 9.5; level 3 + 6.5 * 0.14 = 3.91.
  r->units = {0.5, 0.5, 1.0 - 1e-12};
  _TrafficDemoSource source(std::move(r));
  TrafficSample s = source.next();
  EXPECT_NEAR(*s.direct, 45 + 3.91 * (1 - 2e-12), 1e-6);
}

TEST(TrafficDemoSource, SpikeRisesToItsPeakAndFalls) {
  auto r = std::make_unique<ScriptedRandom>();
  r->between[{32, 103}] = {100};
  r->between[{5, 19}] = {5};
  r->between[{1, 14}] = {3};
  r->between[{0, 2}] = {1};
  r->between[{0, 3}] = {1};  // the long gap
  // Every noise 0 (units 0.5): value 0. Height 12 + 54 * 0.5 = 39.
  _TrafficDemoSource source(std::move(r));
  std::vector<double> direct;
  for (int i = 0; i < 10; ++i) direct.push_back(*source.next().direct);
  // The spike starts on the sixth sample: x = 0.5, 1, 0.5 over its three samples.
  const std::vector<double> want = {45, 45, 45, 45, 45, 45 + 9.75, 45 + 39, 45 + 9.75, 45, 45};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(direct[i], want[i], 1e-9) << "sample " << i;
}

TEST(TrafficDemoSource, LossBurstStartsWhenTheCountReachesZeroAndTheNextComes240Later) {
  auto r = std::make_unique<ScriptedRandom>();
  r->between[{32, 103}] = {32};
  r->between[{0, 11}] = {10, 0};    // long burst, then a short one
  r->between[{9, 20}] = {9};
  r->between[{240, 720}] = {240, 700};
  r->between[{1, 2}] = {2};
  _TrafficDemoSource source(std::move(r));
  std::vector<bool> lost;
  for (int i = 0; i < 600; ++i) lost.push_back(!source.next().direct.has_value());
  // Samples are counted from 1 below; index = number - 1.
  // The count is tested before it decreases: 32 clean samples, then the
  // nine-sample burst, and the next burst 240 samples after its start.
  for (int n = 1; n <= 32; ++n) EXPECT_FALSE(lost[n - 1]) << n;
  for (int n = 33; n <= 41; ++n) EXPECT_TRUE(lost[n - 1]) << n;
  for (int n = 42; n <= 272; ++n) EXPECT_FALSE(lost[n - 1]) << n;
  EXPECT_TRUE(lost[273 - 1]);
  EXPECT_TRUE(lost[274 - 1]);
  EXPECT_FALSE(lost[275 - 1]);
}

TEST(TrafficDemoSource, SeededRunStaysInBoundsWithBurstsEvery240To720) {
  _TrafficDemoSource source(std::make_unique<SeededDemoRandom>(20261217));
  bool was_lost = false;
  int last_start = -1, bursts = 0, clamped_high = 0;
  for (int i = 0; i < 200000; ++i) {
    TrafficSample s = source.next();
    if (s.direct) {
      ASSERT_GE(*s.direct, 1.0);
      ASSERT_LE(*s.direct, 118.0);
      clamped_high += *s.direct == 118.0;
    }
    bool lost = !s.direct;
    if (lost && !was_lost) {
      if (last_start >= 0) {
        ASSERT_GE(i - last_start, 240) << "burst at " << i;
        ASSERT_LE(i - last_start, 720) << "burst at " << i;
      }
      last_start = i;
      ++bursts;
    }
    was_lost = lost;
  }
  EXPECT_GT(bursts, 200000 / 720);
  EXPECT_GT(clamped_high, 0) << "the high clamp was never reached";
}

TrafficDemoTrace::RandomFactory Seeded(uint64_t seed) {
  return [seed] { return std::make_unique<SeededDemoRandom>(seed); };
}

// Frames until n new samples: a sample every 3.125 frames.
int FramesForSamples(int n) { return (n * kDemoSampleUs + kDemoFrameUs - 1) / kDemoFrameUs; }

TEST(TrafficDemoTrace, SwitchingOnBlendsOverSixSamples) {
  TrafficDemoTrace trace(false, Seeded(7));
  trace.setProxyActive(true, true);
  int frames = 0;
  for (int step = 1; step <= 6; ++step) {
    while (frames < FramesForSamples(step) - 1) {
      trace.advanceFrame();
      ++frames;
    }
    EXPECT_EQ(trace.latestMix(), step - 1);
    trace.advanceFrame();
    ++frames;
    EXPECT_EQ(trace.latestMix(), step);
    EXPECT_DOUBLE_EQ(trace.proxyMixAt(kDemoSamples - 1), step / 6.0);
  }
  EXPECT_EQ(frames, 19);  // 750 ms of samples: 18.75 frames of 40 ms
}

TEST(TrafficDemoTrace, SwitchedOnNoNewGapsAppearAndOldOnesScrollOut) {
  testing::Widgets();
  QWidget host;
  TrafficDemoTrace trace(false, Seeded(11));
  TrafficDemoPlot plot(trace, &host);
  // Off long enough to have lost packets on screen.
  int guard = 0;
  while (plot.gaps().empty() && ++guard < 20000) trace.advanceFrame();
  ASSERT_FALSE(plot.gaps().empty());
  trace.setProxyActive(true, true);
  for (int i = 0; i < FramesForSamples(kDemoSamples); ++i) {
    trace.advanceFrame();
    // The newest sample never leaves a gap.
    EXPECT_TRUE(DemoValue(trace.sampleAt(kDemoSamples - 1), trace.proxyMixAt(kDemoSamples - 1)).has_value());
  }
  EXPECT_TRUE(plot.gaps().empty());
  // Switching without animation changes the whole history at once.
  trace.setProxyActive(false, false);
  EXPECT_DOUBLE_EQ(trace.proxyMixAt(0), 0.0);
  EXPECT_EQ(trace.latestMix(), 0);
}

TEST(TrafficDemoTrace, AFrameNotifiesAndASampleComesEvery125ms) {
  TrafficDemoTrace trace(true, Seeded(3));
  int notified = 0;
  trace.listen([&] { ++notified; });
  const TrafficSample newest = trace.sampleAt(kDemoSamples - 1);
  trace.advanceFrame();
  trace.advanceFrame();
  trace.advanceFrame();
  EXPECT_EQ(notified, 3);
  EXPECT_EQ(trace.phaseUs(), 120000);
  EXPECT_EQ(trace.sampleAt(kDemoSamples - 1).proxy, newest.proxy);  // no new sample yet
  trace.advanceFrame();
  EXPECT_EQ(trace.phaseUs(), 35000);
  EXPECT_EQ(trace.sampleAt(kDemoSamples - 2).proxy, newest.proxy);  // it moved one back
}

TEST(TrafficDemoWidget, PlaysOnlyWhileShownAndDescribesItsState) {
  testing::Widgets();
  QWidget window;
  window.resize(800, 200);
  auto* demo = new TrafficDemo(false, false, &window, Seeded(5));
  EXPECT_FALSE(demo->playing());
  window.show();
  EXPECT_TRUE(demo->playing());
  EXPECT_EQ(demo->chart()->objectName(), "desktop-traffic-demo-chart");
  EXPECT_EQ(demo->plot()->objectName(), "desktop-traffic-demo-plot");
  EXPECT_NE(demo->findChild<QWidget*>("desktop-traffic-demo-legend"), nullptr);
  EXPECT_EQ(demo->chart()->accessibleDescription(),
            "Симуляция работы Tarvo. Условная задержка за последние 18 секунд. Tarvo выключен: разрывы и "
            "крестики отмечают потери пакетов.");
  demo->setActive(true);
  EXPECT_EQ(demo->chart()->accessibleDescription(),
            "Симуляция работы Tarvo. Условная задержка за последние 18 секунд. Tarvo включен: новые точки без "
            "потерь.");
  // Chart height: a 72 plot, half a 15-pixel label above, 14 below.
  EXPECT_EQ(demo->chart()->height(), 94);
  window.hide();
  EXPECT_FALSE(demo->playing());
  const int phase = demo->trace().phaseUs();
  testing::SpinWidgets(120);
  EXPECT_EQ(demo->trace().phaseUs(), phase) << "a hidden chart froze";
  window.show();
  EXPECT_TRUE(demo->playing());
}

}  // namespace
}  // namespace tarvo::app
