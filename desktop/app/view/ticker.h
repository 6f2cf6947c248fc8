#pragma once
// A periodic tick that screens count down with. The product's ticks come from
// a Qt timer; tests fire them by hand, as a fake clock.

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

namespace tarvo::app {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Replaces a running tick.
  virtual void start(int interval_ms, std::function<void()> tick) = 0;
  virtual void stop() = 0;
  virtual bool active() const = 0;
};

using TickerFactory = std::function<std::unique_ptr<Ticker>()>;

class QtTicker : public Ticker {
 public:
  QtTicker() { QObject::connect(&timer_, &QTimer::timeout, [this] { if (tick_) tick_(); }); }
  void start(int interval_ms, std::function<void()> tick) override {
    tick_ = std::move(tick);
    timer_.start(interval_ms);
  }
  void stop() override { timer_.stop(); }
  bool active() const override { return timer_.isActive(); }

 private:
  QTimer timer_;
  std::function<void()> tick_;
};

inline TickerFactory QtTickers() {
  return [] { return std::make_unique<QtTicker>(); };
}

}  // namespace tarvo::app
