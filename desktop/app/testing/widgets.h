#pragma once
// Widget tests on Qt's offscreen platform: one application object for the
// whole test program, the loop run for a while, and a tick source the test
// fires by hand in place of a clock.

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <functional>
#include <memory>

#include "desktop/app/view/ticker.h"

namespace tarvo::app::testing {

inline QApplication& Widgets() {
  static int argc = 1;
  static char name[] = "tarvo_app";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

inline void SpinWidgets(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Runs the loop until cond holds or ms pass; answers cond.
inline bool SpinUntil(const std::function<bool()>& cond, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!cond() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
  return cond();
}

// Ticks only when the test says so.
class FakeTicker : public Ticker {
 public:
  struct Shared {
    std::function<void()> tick;
    bool active = false;
    int interval_ms = 0;
    int starts = 0;
  };
  explicit FakeTicker(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  ~FakeTicker() override { s_->active = false; }
  void start(int interval_ms, std::function<void()> tick) override {
    s_->tick = std::move(tick);
    s_->active = true;
    s_->interval_ms = interval_ms;
    ++s_->starts;
  }
  void stop() override { s_->active = false; }
  bool active() const override { return s_->active; }

 private:
  std::shared_ptr<Shared> s_;
};

// A factory of fake tickers that all share one clock.
struct FakeClock {
  std::shared_ptr<FakeTicker::Shared> shared = std::make_shared<FakeTicker::Shared>();
  TickerFactory factory() {
    return [s = shared] { return std::make_unique<FakeTicker>(s); };
  }
  // One second passes: the tick fires when it is running.
  void tick() {
    if (shared->active && shared->tick) shared->tick();
  }
};

}  // namespace tarvo::app::testing
