#pragma once
// The system's suspend and resume notices.

#include <functional>
#include <memory>

#include "base/error.h"

namespace tarvo::platform {

enum class PowerEvent {
  kSuspend,          // the system is about to sleep
  kResumeAutomatic,  // woken by itself (timer, network, lid)
  kResumeUser,       // woken by user input
};

class PowerListener {
 public:
  using Callback = std::function<void(PowerEvent)>;
  virtual ~PowerListener() = default;
  // Starts delivering events on the listener's own thread.
  virtual Error Start() = 0;
  // Stops and joins the thread. Idempotent; never called from the callback.
  virtual Error Close() = 0;
};

// Fails when the system offers no such notices (no system bus, say).
Result<std::unique_ptr<PowerListener>> NewPowerListener(PowerListener::Callback callback);

}  // namespace tarvo::platform
