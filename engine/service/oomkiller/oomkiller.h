#pragma once
// The "oom-killer" service: polls the memory the process holds and, at the
// configured limit, resets the engine's network and hands free memory back to
// the system. The poll interval adapts so that a set number of polls fall
// between now and the moment the current growth would reach the limit.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/adapter/adapter.h"
#include "engine/common/duration.h"
#include "engine/log/logger.h"
#include "engine/option/option.h"
#include "engine/option/types.h"

namespace corvane::oomkiller {

namespace asio = boost::asio;

struct OOMKillerServiceOptions : option::Record {
  option::MemoryBytes memory_limit;
  option::MemoryBytes safety_margin;
  Duration min_interval{};
  Duration max_interval{};
  int64_t checks_before_limit = 0;

  void Fields(option::FieldVisitor& v) override;
};

struct TimerConfig {
  uint64_t memory_limit = 0;
  uint64_t safety_margin = 0;
  Duration min_interval{};
  Duration max_interval{};
  int64_t checks_before_limit = 0;
  bool use_available = false;
};

Result<TimerConfig> BuildTimerConfig(const OOMKillerServiceOptions& options);

// The wait before the next poll, given this poll's usage, its growth since the
// last one and the interval used last.
Duration NextInterval(const TimerConfig& config, uint64_t usage, int64_t growth, Duration last_interval);

// Heap taken from the system (in use, idle and separately mapped blocks) plus
// the resident pages of the threads' stacks, in bytes. A stack's reservation
// is left out: idle threads reserve far more than they ever touch.
uint64_t ProcessMemoryUsage();
// Hands free heap memory back to the system.
void ReleaseFreeMemory();

// What a poll works with; the engine's are the functions above and the
// router's network reset.
struct Hooks {
  std::function<uint64_t()> usage = ProcessMemoryUsage;
  std::function<void()> reset_network;
  std::function<void()> release = ReleaseFreeMemory;
};

class Service final : public adapter::Service, public std::enable_shared_from_this<Service> {
 public:
  Service(asio::any_io_executor executor, std::shared_ptr<log::ContextLogger> logger, std::string tag,
          TimerConfig config, Hooks hooks);

  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "oom-killer"; }

  // The interval used last (for tests and diagnostics).
  Duration LastInterval();

 private:
  void Arm(Duration after);
  void Poll();

  asio::any_io_executor executor_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::string tag_;
  TimerConfig config_;
  Hooks hooks_;

  std::mutex access_;
  std::unique_ptr<asio::steady_timer> timer_;
  uint64_t previous_usage_ = 0;
  Duration last_interval_{};
};

Result<adapter::ServicePtr> NewService(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                       const std::string& tag, OOMKillerServiceOptions options);

}  // namespace corvane::oomkiller
