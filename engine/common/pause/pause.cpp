/*
 * Keeps two independent pause flags under one mutex and tells the registered callbacks when either
 * changes. All four transitions go through Set, which changes the flag under the lock and calls
 * back after releasing it.
 */
#include "engine/common/pause/pause.h"

#include <vector>

namespace corvane::pause {

void Manager::Set(bool Manager::*field, bool value, Event event) {
  // Shared pointers keep the callbacks alive if Unregister erases them meanwhile; one already
  // collected here is still called.
  std::vector<std::shared_ptr<Callback>> to_call;
  {
    std::lock_guard lock(mu_);
    if (this->*field == value) return;
    this->*field = value;
    for (auto& [id, cb] : callbacks_) to_call.push_back(cb);
  }
  // With mu_ released, a callback may query the state or unregister itself without deadlock.
  for (auto& cb : to_call) (*cb)(event);
}

void Manager::DevicePause() { Set(&Manager::device_paused_, true, Event::kDevicePaused); }
void Manager::DeviceWake() { Set(&Manager::device_paused_, false, Event::kDeviceWake); }
void Manager::NetworkPause() { Set(&Manager::network_paused_, true, Event::kNetworkPause); }
void Manager::NetworkWake() { Set(&Manager::network_paused_, false, Event::kNetworkWake); }

bool Manager::IsDevicePaused() const {
  std::lock_guard lock(mu_);
  return device_paused_;
}
bool Manager::IsNetworkPaused() const {
  std::lock_guard lock(mu_);
  return network_paused_;
}
bool Manager::IsPaused() const {
  std::lock_guard lock(mu_);
  return device_paused_ || network_paused_;
}

uint64_t Manager::RegisterCallback(Callback callback) {
  std::lock_guard lock(mu_);
  uint64_t id = next_++;
  callbacks_.emplace(id, std::make_shared<Callback>(std::move(callback)));
  return id;
}

void Manager::Unregister(uint64_t handle) {
  std::lock_guard lock(mu_);
  callbacks_.erase(handle);
}

}  // namespace corvane::pause
