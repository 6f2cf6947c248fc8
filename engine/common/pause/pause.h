#pragma once
// The engine's shared pause state: the device sleeps (suspend) or the network
// is gone (no default interface). Components that poll on a timer register a
// callback and stop while paused.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace corvane::pause {

enum class Event { kDevicePaused, kDeviceWake, kNetworkPause, kNetworkWake };

class Manager {
 public:
  using Callback = std::function<void(Event)>;

  // Each operation fires its event only when it changes the state; callbacks
  // run on the caller's thread, outside the manager's lock.
  void DevicePause();
  void DeviceWake();
  void NetworkPause();
  void NetworkWake();
  bool IsDevicePaused() const;
  bool IsNetworkPaused() const;
  // Either state paused.
  bool IsPaused() const;

  // Returns a handle for Unregister (never 0).
  uint64_t RegisterCallback(Callback callback);
  void Unregister(uint64_t handle);

 private:
  void Set(bool Manager::*field, bool value, Event event);

  mutable std::mutex mu_;
  bool device_paused_ = false;
  bool network_paused_ = false;
  uint64_t next_ = 1;
  std::map<uint64_t, std::shared_ptr<Callback>> callbacks_;
};

}  // namespace corvane::pause
