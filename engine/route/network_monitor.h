#pragma once
// The host's interfaces by name, index or address, and the monitor that keeps
// track of which one holds the default route.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/adapter/router.h"
#include "engine/common/error.h"
#include "engine/log/logger.h"
#include "platform/net.h"
#include "platform/net_monitor.h"

namespace corvane::route {

namespace platform = ::tarvo::platform;

// A cached list of the host's interfaces, refreshed by Update.
class InterfaceFinder {
 public:
  using Source = std::function<Result<std::vector<platform::NetInterface>>()>;
  explicit InterfaceFinder(Source source = platform::ListInterfaces) : source_(std::move(source)) {}

  Error Update();
  std::vector<adapter::NetworkInterface> Interfaces() const;
  Result<adapter::NetworkInterface> ByName(std::string_view name) const;
  Result<adapter::NetworkInterface> ByIndex(int index) const;
  // Among running interfaces: one that owns the address, else one whose
  // subnet holds it.
  Result<adapter::NetworkInterface> ByAddr(const IPAddr& address) const;

 private:
  Source source_;
  mutable std::shared_mutex mu_;
  std::vector<adapter::NetworkInterface> list_;
};

// The interface a default-route check settled on.
struct DefaultChoice {
  int index = 0;
  constant::InterfaceType type{constant::InterfaceTypeOther};
};

// The IPv4 default routes (prefix length 0) of interfaces that are up, neither
// loopback nor virtual; the lowest route plus interface metric wins, the first
// listed on a tie. The interface's kind: a wireless adapter "wifi", a modem
// "cellular", an Ethernet device "ethernet", anything else "other".
std::optional<DefaultChoice> PickDefaultInterface(const std::vector<platform::Adapter>& adapters,
                                                  const std::vector<platform::Ipv4Route>& routes);
// The same over the system's current adapters and routes.
Result<std::optional<DefaultChoice>> SystemDefaultInterface();

// Tracks the default interface: checks at start, and after each network
// update once no further update has come for the settle time. Callbacks hear
// of every change, and once of a loss (until an interface comes back). They
// run on the caller of Start for the first check, later on the monitor's own
// thread.
class DefaultInterfaceMonitor {
 public:
  using Callback = std::function<void(const std::optional<adapter::NetworkInterface>&)>;
  using Chooser = std::function<Result<std::optional<DefaultChoice>>()>;

  DefaultInterfaceMonitor(std::shared_ptr<InterfaceFinder> finder, std::shared_ptr<log::ContextLogger> logger,
                          Chooser chooser = SystemDefaultInterface,
                          std::chrono::milliseconds settle = std::chrono::seconds(1));
  ~DefaultInterfaceMonitor();
  DefaultInterfaceMonitor(const DefaultInterfaceMonitor&) = delete;
  DefaultInterfaceMonitor& operator=(const DefaultInterfaceMonitor&) = delete;

  // Before Start only.
  void RegisterCallback(Callback callback);
  Error Start();
  // Called by the network-update monitor on every change.
  void NetworkUpdated();
  std::optional<adapter::NetworkInterface> DefaultInterface() const;
  Error Close();

 private:
  Error Check();
  void Loop();

  std::shared_ptr<InterfaceFinder> finder_;
  std::shared_ptr<log::ContextLogger> logger_;
  Chooser chooser_;
  std::chrono::milliseconds settle_;
  std::vector<Callback> callbacks_;

  mutable std::mutex state_mu_;
  std::optional<adapter::NetworkInterface> current_;
  bool reported_none_ = false;

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool started_ = false;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace corvane::route
