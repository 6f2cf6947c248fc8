#pragma once
// The UI's asynchronous operations run on its one Qt event loop and answer
// through a continuation, called exactly once, on that loop.

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <utility>

#include "base/error.h"

namespace tarvo::app {

template <typename T>
using Done = std::function<void(T)>;

// Waits at most ms for an operation; the first of the answer and the time-out
// wins and the other is dropped. on_timeout runs on the loop.
template <typename T>
void WithTimeout(int ms, const std::function<void(Done<T>)>& start, Done<T> done,
                 std::function<T()> on_timeout) {
  struct State {
    bool finished = false;
    Done<T> done;
  };
  auto state = std::make_shared<State>();
  state->done = std::move(done);
  // The timer holds the state until it fires, so an operation that never
  // answers still ends by the time-out. Precise: a coarse timer may fire 5%
  // early, and these limits are the product's own.
  QTimer::singleShot(ms, Qt::PreciseTimer, [state, on_timeout = std::move(on_timeout)] {
    if (state->finished) return;
    state->finished = true;
    auto cb = std::move(state->done);
    cb(on_timeout());
  });
  start([state](T value) {
    if (state->finished) return;
    state->finished = true;
    auto cb = std::move(state->done);
    cb(std::move(value));
  });
}

// Runs fn on the loop after ms.
inline void After(int ms, std::function<void()> fn) {
  QTimer::singleShot(ms, Qt::PreciseTimer, std::move(fn));
}

// A time-out that can be called off: fn runs once after ms unless the
// deadline is cancelled or destroyed first, so an operation that ended
// leaves nothing queued that still holds its state.
class Deadline {
 public:
  Deadline() = default;
  Deadline(int ms, std::function<void()> fn) : timer_(new QTimer) {
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_, &QTimer::timeout, timer_, std::move(fn));
    timer_->start(ms);
  }
  Deadline(Deadline&& other) noexcept : timer_(std::exchange(other.timer_, nullptr)) {}
  Deadline& operator=(Deadline&& other) noexcept {
    if (this != &other) {
      Cancel();
      timer_ = std::exchange(other.timer_, nullptr);
    }
    return *this;
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { Cancel(); }

  void Cancel() {
    if (timer_ == nullptr) return;
    timer_->stop();
    // Later, since fn may be what cancels it.
    timer_->deleteLater();
    timer_ = nullptr;
  }

 private:
  QTimer* timer_ = nullptr;
};

}  // namespace tarvo::app
