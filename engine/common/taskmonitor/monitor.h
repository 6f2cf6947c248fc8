#pragma once
// A one-shot warning around a slow step: Start arms it with the step's
// description, Finish disarms it; if the time-out passes first, the logger
// gets "<description> take too much time to finish!" at warning level. The
// step itself is never interrupted. One monitor serves steps one at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/log/logger.h"

namespace corvane::taskmonitor {

class Monitor {
 public:
  Monitor(std::shared_ptr<log::Logger> logger, std::chrono::nanoseconds timeout);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  template <typename... Args>
  void Start(const Args&... parts) {
    std::string task;
    (log::internal::AppendValue(task, parts), ...);
    StartTask(std::move(task));
  }
  void StartTask(std::string task);
  void Finish();

 private:
  std::shared_ptr<log::Logger> logger_;
  std::chrono::nanoseconds timeout_;
  uint64_t timer_ = 0;
};

// The logger's message for a step that outlived its time-out.
std::string SlowTaskMessage(const std::string& task);

}  // namespace corvane::taskmonitor
