#pragma once
// Change notices of the system's links, addresses and routes, and the full
// interface list (both address families) that a listener reads back after a
// notice.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace tarvo::platform {

// Interface flags, the same bits on every system.
inline constexpr uint32_t kInterfaceUp = 1;
inline constexpr uint32_t kInterfaceBroadcast = 2;
inline constexpr uint32_t kInterfaceLoopback = 4;
inline constexpr uint32_t kInterfacePointToPoint = 8;
inline constexpr uint32_t kInterfaceMulticast = 16;
inline constexpr uint32_t kInterfaceRunning = 32;

struct NetInterface {
  uint32_t index = 0;
  uint32_t mtu = 0;
  std::string name;
  std::string hardware_addr;  // "aa:bb:cc:dd:ee:ff", empty when the link has none
  uint32_t flags = 0;         // kInterface* bits
  std::vector<Prefix> addresses;
};

// Every interface with its IPv4 and IPv6 addresses, in index order.
Result<std::vector<NetInterface>> ListInterfaces();

// Watches link, address and route changes of both families. The callback runs
// on the monitor's own thread, once per batch of notices the system delivered
// together; a lost batch (the receive queue overran) is reported as a change
// too, so a listener never misses that something moved.
class NetworkUpdateMonitor {
 public:
  using Callback = std::function<void()>;
  virtual ~NetworkUpdateMonitor() = default;
  // Subscribes and starts the thread; a second call fails.
  virtual Error Start() = 0;
  // Stops and joins the thread and unsubscribes. Idempotent; never called
  // from the callback.
  virtual Error Close() = 0;
};

std::unique_ptr<NetworkUpdateMonitor> NewNetworkUpdateMonitor(NetworkUpdateMonitor::Callback callback);

}  // namespace tarvo::platform
