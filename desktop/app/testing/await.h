#pragma once
// Runs the UI loop until an asynchronous operation answers (or a limit passes)
// and hands back its answer.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "desktop/app/core/async.h"

namespace tarvo::app::testing {

// The application object of one test. Before it goes, the queued calls and
// deferred deletions that the test left behind run, so that nothing the test
// made outlives the loop that would have freed it.
class TestApp {
 public:
  TestApp() : app_(argc_, argv_) {}
  ~TestApp() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

 private:
  int argc_ = 1;
  char name_[8] = "test";
  char* argv_[1] = {name_};
  QCoreApplication app_;
};

template <typename T>
std::optional<T> Await(const std::function<void(Done<T>)>& start, int limit_ms = 60000) {
  // Shared, so an answer that comes after the limit lands nowhere harmful.
  struct State {
    std::optional<T> got;
    int answers = 0;
    QEventLoop loop;
  };
  auto state = std::make_shared<State>();
  start([state](T v) {
    if (++state->answers == 1) state->got.emplace(std::move(v));
    state->loop.quit();
  });
  if (state->answers == 0) {
    QTimer::singleShot(limit_ms, &state->loop, &QEventLoop::quit);
    state->loop.exec();
  }
  EXPECT_LE(state->answers, 1) << "answered more than once";
  return std::move(state->got);
}

// Runs the loop for ms.
inline void Spin(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace tarvo::app::testing
