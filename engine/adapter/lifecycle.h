#pragma once
// The four start stages, the start helpers that walk components through them,
// and the elapsed-time trace around slow steps.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/log/logger.h"

namespace corvane::adapter {

using StartStage = uint8_t;
inline constexpr StartStage StartStateInitialize = 0;
inline constexpr StartStage StartStateStart = 1;
inline constexpr StartStage StartStatePostStart = 2;
inline constexpr StartStage StartStateStarted = 3;

// The four stages in ascending order.
std::vector<StartStage> ListStartStages();
// "initialize", "start", "post-start", "finish-start". Any other value is a
// programming error ("unknown stage").
std::string StageString(StartStage stage);

// Anything the engine closes once at the end.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual Error Close() = 0;
};

class Lifecycle : public virtual Closable {
 public:
  virtual Error Start(StartStage stage) = 0;
};

class SimpleLifecycle : public virtual Closable {
 public:
  virtual Error Start() = 0;
};

class LifecycleService : public Lifecycle {
 public:
  virtual std::string Name() const = 0;
};

// Start hooks of components that do not take a stage: PreStart runs at
// "initialize", Start at "start", PostStart at "finish-start".
class LegacyPreStarter {
 public:
  virtual ~LegacyPreStarter() = default;
  virtual Error PreStart() = 0;
};
class LegacyStarter {
 public:
  virtual ~LegacyStarter() = default;
  virtual Error Start() = 0;
};
class LegacyPostStarter {
 public:
  virtual ~LegacyPostStarter() = default;
  virtual Error PostStart() = 0;
};

// Starts a component at a stage: through Lifecycle when it has it, else
// through the legacy hook of that stage, else nothing.
template <typename T>
Error LegacyStart(T& component, StartStage stage) {
  if (auto* lc = dynamic_cast<Lifecycle*>(&component)) return lc->Start(stage);
  switch (stage) {
    case StartStateInitialize:
      if (auto* c = dynamic_cast<LegacyPreStarter*>(&component)) return c->PreStart();
      break;
    case StartStateStart:
      if (auto* c = dynamic_cast<LegacyStarter*>(&component)) return c->Start();
      break;
    case StartStateStarted:
      if (auto* c = dynamic_cast<LegacyPostStarter*>(&component)) return c->PostStart();
      break;
    default:
      break;
  }
  return Error();
}

// Arms a one-second trace of a running step: after one second it logs the
// description followed by "...", and the returned done function then logs the
// description, " completed (", the seconds and "s)". A shorter step logs
// nothing. The description is the values joined without separators.
std::function<void()> LogElapsedText(std::shared_ptr<log::Logger> logger, std::string description);
template <typename... Args>
std::function<void()> LogElapsed(std::shared_ptr<log::Logger> logger, const Args&... values) {
  std::string description;
  (log::internal::AppendValue(description, values), ...);
  return LogElapsedText(std::move(logger), std::move(description));
}

// Seconds as whole seconds, ".", and two digits cut off (1.057 s: "1.05").
std::string FormatSeconds(std::chrono::nanoseconds elapsed);

// The name a value is traced under: "type[tag]" (or the type alone) for a
// component, else its class name in lower case ("manager", "router").
std::string LifecycleName(const Lifecycle& value);

// Starts each value at the stage in list order, stopping at and returning the
// first error unchanged.
Error Start(const std::shared_ptr<log::Logger>& logger, StartStage stage,
            const std::vector<std::shared_ptr<Lifecycle>>& values);
// The same over services, a failure wrapped as "<stage> <name>: <cause>".
Error StartNamed(const std::shared_ptr<log::Logger>& logger, StartStage stage,
                 const std::vector<std::shared_ptr<LifecycleService>>& services);

// A service named `name` that starts the wrapped value through LegacyStart
// semantics (Start() at "start") and closes it on Close.
std::shared_ptr<LifecycleService> NewLifecycleService(std::shared_ptr<SimpleLifecycle> service,
                                                      std::string name);

}  // namespace corvane::adapter
