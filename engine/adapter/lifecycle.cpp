/*
 * Names the start stages, walks lists of components through one stage, and traces steps that run
 * longer than a second. Start and StartNamed arm a trace before each step and call its done
 * function before looking at the error, so a failed step ends its trace too. Both leave the
 * components that had already started as they are; closing them is left to the caller.
 */
#include "engine/adapter/lifecycle.h"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <typeinfo>

#include "base/strings.h"
#include "engine/adapter/adapter.h"
#include "engine/common/taskmonitor/timer_queue.h"

namespace corvane::adapter {

std::vector<StartStage> ListStartStages() {
  return {StartStateInitialize, StartStateStart, StartStatePostStart, StartStateStarted};
}

std::string StageString(StartStage stage) {
  switch (stage) {
    case StartStateInitialize:
      return "initialize";
    case StartStateStart:
      return "start";
    case StartStatePostStart:
      return "post-start";
    case StartStateStarted:
      return "finish-start";
    default:
      throw std::logic_error("unknown stage");
  }
}

std::string FormatSeconds(std::chrono::nanoseconds elapsed) {
  // Cuts twice, to milliseconds and then to hundredths: 1058.3 ms becomes 1058, then 105, printed
  // as "1.05".
  auto centis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 10;
  if (centis < 0) centis = 0;
  return fmt::format("{}.{:02}", centis / 100, centis % 100);
}

std::function<void()> LogElapsedText(std::shared_ptr<log::Logger> logger, std::string description) {
  using taskmonitor::TimerQueue;
  auto start = TimerQueue::Clock::now();
  // Shared, because the timer callback and the done function both need the text after this call
  // has returned.
  auto desc = std::make_shared<const std::string>(std::move(description));
  uint64_t timer = TimerQueue::Global().Schedule(start + std::chrono::seconds(1), [logger, desc] {
    if (logger) logger->Trace(*desc, "...");
  });
  // std::function needs a copyable callable and an atomic cannot be copied. Behind a shared
  // pointer, copies of the done function also share one flag, so only the first call among them
  // acts.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [logger = std::move(logger), desc, start, timer, once] {
    if (once->exchange(true)) return;
    // The completion line follows only a trace that was already written.
    if (TimerQueue::Global().Cancel(timer)) return;
    if (logger) logger->Trace(*desc, " completed (", FormatSeconds(TimerQueue::Clock::now() - start), "s)");
  };
}

std::string LifecycleName(const Lifecycle& value) {
  if (auto* c = dynamic_cast<const Component*>(&value)) {
    std::string tag = c->Tag();
    return tag.empty() ? c->Type() : c->Type() + "[" + tag + "]";
  }
  const char* mangled = typeid(value).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  // __cxa_demangle allocates with malloc, so the buffer is released with free, which also accepts
  // the null of a failed call.
  std::free(demangled);
  // Template arguments go first, or rfind could stop at a "::" inside them: "a::Box<b::C>" becomes
  // "a::Box", then "Box", then "box".
  auto template_start = name.find('<');
  if (template_start != std::string::npos) name.resize(template_start);
  auto colon = name.rfind("::");
  if (colon != std::string::npos) name = name.substr(colon + 2);
  return tarvo::ToLower(name);
}

Error Start(const std::shared_ptr<log::Logger>& logger, StartStage stage,
            const std::vector<std::shared_ptr<Lifecycle>>& values) {
  for (const auto& value : values) {
    auto done = LogElapsed(logger, StageString(stage), " ", LifecycleName(*value));
    Error err = value->Start(stage);
    done();
    if (err) return err;
  }
  return Error();
}

Error StartNamed(const std::shared_ptr<log::Logger>& logger, StartStage stage,
                 const std::vector<std::shared_ptr<LifecycleService>>& services) {
  for (const auto& service : services) {
    auto done = LogElapsed(logger, StageString(stage), " ", service->Name());
    Error err = service->Start(stage);
    done();
    if (err) return Wrap(err, StageString(stage) + " " + service->Name());
  }
  return Error();
}

namespace {

class WrappedService final : public LifecycleService {
 public:
  WrappedService(std::shared_ptr<SimpleLifecycle> s, std::string name)
      : s_(std::move(s)), name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  Error Start(StartStage stage) override {
    // A wrapped object that is also a Lifecycle gets each stage. Otherwise its plain Start() runs
    // at "start", and the other stages succeed without doing anything.
    if (auto* lc = dynamic_cast<Lifecycle*>(s_.get())) return lc->Start(stage);
    return stage == StartStateStart ? s_->Start() : Error();
  }
  Error Close() override { return s_->Close(); }

 private:
  std::shared_ptr<SimpleLifecycle> s_;
  std::string name_;
};

}  // namespace

std::shared_ptr<LifecycleService> NewLifecycleService(std::shared_ptr<SimpleLifecycle> service,
                                                      std::string name) {
  return std::make_shared<WrappedService>(std::move(service), std::move(name));
}

}  // namespace corvane::adapter
