#pragma once
// The engine's view of the host network: default dial options, the interface
// list and the current default interface, per-socket binding to it, the Wi-Fi
// state, and what follows a change of default interface or a suspend and
// resume.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/adapter/manager.h"
#include "engine/adapter/router.h"
#include "engine/common/dialer/dialer.h"
#include "engine/common/pause/pause.h"
#include "engine/option/options.h"
#include "engine/route/network_monitor.h"
#include "platform/net_monitor.h"
#include "platform/power.h"

namespace corvane::route {

// Reads the Wi-Fi network the host is on.
class WIFIMonitor {
 public:
  using Callback = std::function<void(adapter::WIFIState)>;
  virtual ~WIFIMonitor() = default;
  virtual Error Start() = 0;
  virtual Error Close() = 0;
  virtual adapter::WIFIState ReadWIFIState() = 0;
};

// Fails with "no wireless interfaces found" on a host without a wireless
// interface.
Result<std::unique_ptr<WIFIMonitor>> NewWIFIMonitor(WIFIMonitor::Callback callback);

// Where the manager gets its system facilities; tests put doubles here.
struct NetworkFacilities {
  std::function<std::unique_ptr<platform::NetworkUpdateMonitor>(platform::NetworkUpdateMonitor::Callback)>
      network_monitor = platform::NewNetworkUpdateMonitor;
  InterfaceFinder::Source interfaces = platform::ListInterfaces;
  DefaultInterfaceMonitor::Chooser default_interface = SystemDefaultInterface;
  std::function<Result<std::unique_ptr<platform::PowerListener>>(platform::PowerListener::Callback)>
      power_listener = platform::NewPowerListener;
  std::function<Result<std::unique_ptr<WIFIMonitor>>(WIFIMonitor::Callback)> wifi_monitor = NewWIFIMonitor;
};

class NetworkManager final : public adapter::NetworkManager {
 public:
  ~NetworkManager() override { Close(); }
  // adapter::NetworkManager
  bool AutoDetectInterface() const override { return auto_detect_interface_; }
  void ResetNetwork() override;
  void Initialize(const std::vector<std::shared_ptr<adapter::RuleSet>>& rule_sets) override;
  std::vector<adapter::NetworkInterface> InterfaceFinder() const override;
  std::vector<adapter::NetworkInterface> NetworkInterfaces() const override;
  std::optional<adapter::NetworkInterface> DefaultNetworkInterface() const override;
  std::vector<std::string> MyInterfaces() const override;
  void RegisterMyInterface(const std::string& name) override;
  void UnregisterMyInterface(const std::string& name) override;
  adapter::WIFIState WIFIState() const override;
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  // The per-socket interface choice (nullptr without an interface monitor):
  // the interface whose subnet holds the destination, else the default one,
  // else "no route to internet". Loopback and multicast destinations stay
  // unbound.
  dialer::Control AutoDetectInterfaceFunc() const;
  dialer::NetworkOptions DefaultOptions() const { return default_options_; }
  uint32_t AutoRedirectOutputMark() const override { return auto_redirect_output_mark_.load(); }
  // Marks are a Linux facility the engine does not use on its target system.
  dialer::Control AutoRedirectOutputMarkFunc() const;
  Error RegisterAutoRedirectOutputMark(uint32_t mark) override;
  bool NeedWIFIState() const { return need_wifi_state_.load(); }
  Error UpdateInterfaces();
  void UpdateWIFIState();
  std::shared_ptr<route::InterfaceFinder> Finder() const { return finder_; }
  DefaultInterfaceMonitor* InterfaceMonitor() const { return interface_monitor_.get(); }
  int DefaultInterfaceIndex() const;

  // What the platform's listeners call.
  void OnPowerEvent(platform::PowerEvent event);
  void OnWIFIStateChanged(adapter::WIFIState state);

 private:
  friend Result<std::shared_ptr<NetworkManager>> NewNetworkManager(const ContextPtr&,
                                                                   std::shared_ptr<log::ContextLogger>,
                                                                   const option::RouteOptions&,
                                                                   const option::DNSOptions&,
                                                                   NetworkFacilities);
  NetworkManager() = default;
  void OnDefaultInterface(const std::optional<adapter::NetworkInterface>& iface);

  std::shared_ptr<log::ContextLogger> logger_;
  NetworkFacilities facilities_;
  std::shared_ptr<route::InterfaceFinder> finder_;
  bool auto_detect_interface_ = false;
  dialer::NetworkOptions default_options_;
  std::atomic<uint32_t> auto_redirect_output_mark_{0};
  std::mutex mark_mu_;
  std::unique_ptr<platform::NetworkUpdateMonitor> network_monitor_;
  std::unique_ptr<DefaultInterfaceMonitor> interface_monitor_;
  std::unique_ptr<platform::PowerListener> power_listener_;
  std::shared_ptr<pause::Manager> pause_;
  // Weak: the components these managers own hold the manager through their
  // dialers, so strong references would keep the whole engine alive.
  std::weak_ptr<adapter::ConnectionManager> connection_manager_;
  std::weak_ptr<adapter::EndpointManager> endpoint_;
  std::weak_ptr<adapter::InboundManager> inbound_;
  std::weak_ptr<adapter::OutboundManager> outbound_;
  std::atomic<bool> need_wifi_state_{false};
  mutable std::mutex my_interfaces_mu_;
  std::vector<std::string> my_interfaces_;
  std::unique_ptr<WIFIMonitor> wifi_monitor_;
  adapter::WIFIState wifi_state_;
  mutable std::shared_mutex wifi_state_mu_;
  std::atomic<bool> started_{false};
};

// Builds the manager from the route and DNS options, before anything starts;
// also registers its dialer view (dialer::DialerNetworkManager) in the
// context's service map.
Result<std::shared_ptr<NetworkManager>> NewNetworkManager(const ContextPtr& ctx,
                                                          std::shared_ptr<log::ContextLogger> logger,
                                                          const option::RouteOptions& route,
                                                          const option::DNSOptions& dns,
                                                          NetworkFacilities facilities = {});

// Fills the engine's network-manager slot, leaving the others as they are.
void RegisterNetworkManager();

}  // namespace corvane::route
