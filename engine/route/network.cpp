/*
 * Follows the machine's network state and makes the rest of the engine react to it.
 * NewNetworkManager checks the options, looks up the other managers and wires the monitors to
 * callbacks; Start then brings the monitors up in stages and Close stops them. A new default
 * interface wakes the pause manager, rereads the WIFI state and, once startup is over, resets the
 * network; power events pause, wake and reset in a similar way. Dialers reach the same state
 * through an adapter registered as a service, including the function that binds a socket to an
 * interface.
 */
#include "engine/route/network.h"

#include <algorithm>
#include <chrono>

#include "base/sys_error.h"
#include "engine/adapter/rule.h"
#include "engine/adapter/service_map.h"
#include "engine/common/dialer/syserr.h"
#include "engine/common/settings/wifi_monitor.h"
#include "engine/common/taskmonitor/monitor.h"
#include "engine/constant/timeout.h"
#include "engine/instance/corvane.h"

namespace corvane::route {
namespace {

// True as soon as one rule names an SSID or BSSID. Logical rules hold rules of their own, so the
// search goes down into them. A template, because it runs on both route rules and DNS rules.
template <typename R>
bool HasWIFIRule(const std::vector<R>& rules) {
  for (const auto& r : rules) {
    if (r.type == option::kRuleTypeLogical) {
      if (HasWIFIRule(r.logical_options.logical.rules)) return true;
    } else if (!r.default_options.conditions.wifi_ssid.empty() ||
               !r.default_options.conditions.wifi_bssid.empty()) {
      return true;
    }
  }
  return false;
}

bool IsMulticast(const IPAddr& ip) {
  IPAddr a = ip.Unmap();
  if (a.Is4()) return (a.As4()[0] & 0xF0) == 0xE0;
  return a.Is6() && a.As16()[0] == 0xFF;
}

class NoWIFIMonitor final : public WIFIMonitor {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  adapter::WIFIState ReadWIFIState() override { return {}; }
};

// What the dialers see of the manager. A view of its own because the two
// interfaces name different things alike (the interface finder, the lists).
class DialerView final : public dialer::DialerNetworkManager {
 public:
  explicit DialerView(std::shared_ptr<NetworkManager> nm) : nm_(std::move(nm)) {}
  dialer::NetworkOptions DefaultOptions() const override { return nm_->DefaultOptions(); }
  bool AutoDetectInterface() const override { return nm_->AutoDetectInterface(); }
  dialer::Control AutoDetectInterfaceFunc() const override { return nm_->AutoDetectInterfaceFunc(); }
  uint32_t AutoRedirectOutputMark() const override { return nm_->AutoRedirectOutputMark(); }
  dialer::InterfaceLookup InterfaceFinder() const override {
    // Captures the finder and not the manager, so the lookup stays usable on its own.
    return [finder = nm_->Finder()](std::string_view name) -> Result<dialer::Interface> {
      auto found = finder->ByName(name);
      // A link made since the last refresh is not cached yet.
      if (!found.ok()) return dialer::SystemInterfaceByName(name);
      return dialer::Interface{found->index, found->name, found->addresses};
    };
  }
  std::vector<dialer::NetworkInterface> NetworkInterfaces() const override {
    std::vector<dialer::NetworkInterface> out;
    for (const auto& i : nm_->NetworkInterfaces()) {
      // The type is converted by number, so the two enums must keep the same values in the same
      // order.
      out.push_back({dialer::Interface{i.index, i.name, i.addresses},
                     static_cast<option::InterfaceType>(static_cast<uint8_t>(i.type))});
    }
    return out;
  }
  std::vector<std::string> MyInterfaces() const override { return nm_->MyInterfaces(); }
  int DefaultInterfaceIndex() const override { return nm_->DefaultInterfaceIndex(); }

 private:
  // A strong reference: the manager lives at least as long as this view.
  std::shared_ptr<NetworkManager> nm_;
};

}  // namespace

Result<std::unique_ptr<WIFIMonitor>> NewWIFIMonitor(WIFIMonitor::Callback callback) {
  // The system's monitor, held for the manager's own interface.
  class SystemWIFIMonitor final : public WIFIMonitor {
   public:
    explicit SystemWIFIMonitor(std::shared_ptr<settings::WIFIMonitor> m) : m_(std::move(m)) {}
    Error Start() override { return m_->Start(); }
    Error Close() override { return m_->Close(); }
    adapter::WIFIState ReadWIFIState() override { return m_->ReadWIFIState(); }

   private:
    std::shared_ptr<settings::WIFIMonitor> m_;
  };
  auto monitor = settings::NewWIFIMonitor(std::move(callback));
  // Passed back unwrapped, so that a caller can still read its system error code, as Start does
  // for EINVAL.
  if (!monitor.ok()) return monitor.error();
  return std::unique_ptr<WIFIMonitor>(std::make_unique<SystemWIFIMonitor>(std::move(*monitor)));
}

// Every failing check returns before the dialer view is registered at the end, so a refused
// configuration leaves no service behind in the context.
Result<std::shared_ptr<NetworkManager>> NewNetworkManager(const ContextPtr& ctx,
                                                          std::shared_ptr<log::ContextLogger> logger,
                                                          const option::RouteOptions& route,
                                                          const option::DNSOptions& dns,
                                                          NetworkFacilities facilities) {
  if (route.override_android_vpn) return Error::New("`override_android_vpn` is only supported on Android");
  if (route.default_mark.value != 0) return Error::New("`default_mark` is only supported on linux");

  std::shared_ptr<NetworkManager> nm(new NetworkManager());
  nm->logger_ = std::move(logger);
  nm->facilities_ = std::move(facilities);
  nm->finder_ = std::make_shared<route::InterfaceFinder>(nm->facilities_.interfaces);
  nm->auto_detect_interface_ = route.auto_detect_interface;
  auto& d = nm->default_options_;
  d.BindInterface = route.default_interface;
  d.RoutingMark = 0;
  if (route.default_domain_resolver) {
    const auto& r = *route.default_domain_resolver;
    d.DomainResolver = r.server;
    d.DomainResolveOptions.Strategy = r.strategy;
    d.DomainResolveOptions.DisableCache = r.disable_cache;
    d.DomainResolveOptions.RewriteTTL = r.rewrite_ttl;
    // No configured subnet becomes a default-constructed Prefix.
    d.DomainResolveOptions.ClientSubnet = r.client_subnet.value_or(Prefix{});
  }
  d.Strategy = route.default_network_strategy;
  d.NetworkType = route.default_network_type;
  d.FallbackNetworkType = route.default_fallback_network_type;
  d.FallbackDelay = route.default_fallback_delay;
  // Services are looked up once, here, so they have to be in the context before the manager is
  // made. The connection, endpoint, inbound and outbound managers are held weakly and locked at
  // each use.
  nm->pause_ = adapter::LookupService<pause::Manager>(ctx);
  nm->connection_manager_ = adapter::LookupService<adapter::ConnectionManager>(ctx);
  nm->endpoint_ = adapter::LookupService<adapter::EndpointManager>(ctx);
  nm->inbound_ = adapter::LookupService<adapter::InboundManager>(ctx);
  nm->outbound_ = adapter::LookupService<adapter::OutboundManager>(ctx);
  // Covers the rules written in the options. Rules inside rule sets are added by Initialize.
  nm->need_wifi_state_ = HasWIFIRule(route.rules) || HasWIFIRule(dns.raw.rules);

  // A strategy chooses among interfaces itself, so it excludes one fixed interface and needs
  // detection turned on.
  if (route.default_network_strategy) {
    if (!route.default_interface.empty())
      return Error::New("`default_network_strategy` is conflict with `default_interface`");
    if (!route.auto_detect_interface)
      return Error::New("`auto_detect_interface` is required by `default_network_strategy`");
  }

  // The monitors call back into the manager through a weak reference: they
  // are closed before it goes, but a callback may already be under way.
  std::weak_ptr<NetworkManager> weak = nm;
  nm->interface_monitor_ =
      std::make_unique<DefaultInterfaceMonitor>(nm->finder_, nm->logger_, nm->facilities_.default_interface);
  nm->interface_monitor_->RegisterCallback([weak](const std::optional<adapter::NetworkInterface>& iface) {
    if (auto self = weak.lock()) self->OnDefaultInterface(iface);
  });
  // The network monitor's callback keeps this plain pointer, so the interface monitor object must
  // exist for as long as the network monitor can call. Close stops both but destroys neither.
  DefaultInterfaceMonitor* im = nm->interface_monitor_.get();
  nm->network_monitor_ = nm->facilities_.network_monitor([im] { im->NetworkUpdated(); });

  adapter::RegisterService<dialer::DialerNetworkManager>(ctx, std::make_shared<DialerView>(nm));
  return nm;
}

// Runs once per stage. A failure to start the network monitor, the interface monitor or an
// existing power listener is returned, while trouble with the WIFI monitor or with creating the
// power listener is logged and startup goes on.
Error NetworkManager::Start(adapter::StartStage stage) {
  taskmonitor::Monitor monitor(logger_, constant::StartTimeout);
  switch (stage) {
    case adapter::StartStateInitialize: {
      if (network_monitor_) {
        monitor.Start("initialize network monitor");
        Error err = network_monitor_->Start();
        monitor.Finish();
        if (err) return err;
      }
      if (interface_monitor_) {
        monitor.Start("initialize interface monitor");
        Error err = interface_monitor_->Start();
        monitor.Finish();
        if (err) return err;
      }
      break;
    }
    case adapter::StartStateStart: {
      // The listener is closed (its thread joined) before the manager goes.
      auto listener = facilities_.power_listener([this](platform::PowerEvent e) { OnPowerEvent(e); });
      if (!listener.ok()) {
        logger_->Warn("initialize power listener: ", listener.error());
        break;
      }
      power_listener_ = std::move(*listener);
      monitor.Start("start power listener");
      Error err = power_listener_->Start();
      monitor.Finish();
      if (err) return Wrap(err, "start power listener");
      break;
    }
    case adapter::StartStatePostStart: {
      // The last point where need_wifi_state_ is read, so Initialize must have seen the rule sets
      // by now. Without a WIFI rule no monitor is made and the state stays empty.
      if (need_wifi_state_) {
        auto wifi =
            facilities_.wifi_monitor([this](adapter::WIFIState s) { OnWIFIStateChanged(std::move(s)); });
        if (wifi.ok()) {
          wifi_monitor_ = std::move(*wifi);
          if (Error err = wifi_monitor_->Start()) logger_->Warn(Wrap(err, "start WIFI monitor"));
        } else if (SysErrorCode(wifi.error()) != EINVAL) {
          logger_->Warn(Wrap(wifi.error(), "create WIFI monitor"));
        }
      }
      // From here on a change of default interface resets the network. One found while the
      // monitors first start doesn't, since OnDefaultInterface checks this flag.
      started_ = true;
      break;
    }
    default:
      break;
  }
  return {};
}

// Each step runs even if an earlier one failed, and the errors are returned joined. Pieces that
// were not made are skipped, so this also works after a Start that stopped early.
Error NetworkManager::Close() {
  taskmonitor::Monitor monitor(logger_, constant::StopTimeout);
  std::vector<Error> errors;
  auto step = [&](const char* name, auto&& close) {
    monitor.Start(name);
    Error err = close();
    monitor.Finish();
    if (err) errors.push_back(Wrap(err, name));
  };
  if (power_listener_) step("close power listener", [&] { return power_listener_->Close(); });
  if (interface_monitor_) step("close interface monitor", [&] { return interface_monitor_->Close(); });
  if (network_monitor_) step("close network monitor", [&] { return network_monitor_->Close(); });
  if (wifi_monitor_) step("close WIFI monitor", [&] { return wifi_monitor_->Close(); });
  return Join(errors);
}

// Closes the tracked connections first, then tells endpoints, inbounds and outbounds that the
// interface changed. A manager that is already gone is passed over.
void NetworkManager::ResetNetwork() {
  if (auto connections = connection_manager_.lock()) connections->CloseAll();
  auto tell = [](const auto& component) {
    // Listening is optional: a component without this interface gives a null cast and is skipped.
    if (auto* l = dynamic_cast<adapter::InterfaceUpdateListener*>(component.get())) l->InterfaceUpdated();
  };
  if (auto endpoints = endpoint_.lock()) {
    for (const auto& e : endpoints->Endpoints()) tell(e);
  }
  if (auto inbounds = inbound_.lock()) {
    for (const auto& i : inbounds->Inbounds()) tell(i);
  }
  if (auto outbounds = outbound_.lock()) {
    for (const auto& o : outbounds->Outbounds()) tell(o);
  }
}

// Can only turn the WIFI need on, so what the options' own rules asked for is kept. One match is
// enough, and null rule sets are skipped.
void NetworkManager::Initialize(const std::vector<std::shared_ptr<adapter::RuleSet>>& rule_sets) {
  for (const auto& rs : rule_sets) {
    if (rs && rs->Metadata().contains_wifi_rule) {
      need_wifi_state_ = true;
      return;
    }
  }
}

std::vector<adapter::NetworkInterface> NetworkManager::InterfaceFinder() const {
  return finder_->Interfaces();
}

// Filled only by a host shell's own interface list, which this system has not.
std::vector<adapter::NetworkInterface> NetworkManager::NetworkInterfaces() const { return {}; }

std::optional<adapter::NetworkInterface> NetworkManager::DefaultNetworkInterface() const {
  if (!interface_monitor_) return std::nullopt;
  return interface_monitor_->DefaultInterface();
}

int NetworkManager::DefaultInterfaceIndex() const {
  auto iface = DefaultNetworkInterface();
  // 0 stands for no default interface; real interface indexes start at 1.
  return iface ? iface->index : 0;
}

// Returns a copy taken under the shared lock, so readers don't block one another.
adapter::WIFIState NetworkManager::WIFIState() const {
  std::shared_lock lock(wifi_state_mu_);
  return wifi_state_;
}

// The returned function shares the finder but holds the interface monitor by plain pointer, so it
// must not be called after the manager is gone.
dialer::Control NetworkManager::AutoDetectInterfaceFunc() const {
  if (!interface_monitor_) return nullptr;
  return [finder = finder_, monitor = interface_monitor_.get()](std::string_view, std::string_view address,
                                                                int fd) -> Error {
    auto destination = Socksaddr::Parse(address);
    std::optional<adapter::NetworkInterface> chosen;
    // A destination that the finder places on an interface uses that one; otherwise, or when the
    // address is no IP, the default interface is taken.
    if (destination && destination->IsIP()) {
      auto local = finder->ByAddr(destination->addr);
      if (local.ok()) chosen = std::move(*local);
    }
    if (!chosen) chosen = monitor->DefaultInterface();
    if (!chosen) return Error::New("no route to internet");
    if (destination && destination->IsIP() &&
        (destination->addr.Unmap().IsLoopback() || IsMulticast(destination->addr))) {
      return {};
    }
    return dialer::BindSocketToInterface(fd, chosen->name, chosen->index);
  };
}

// Does nothing and succeeds, so callers can install it without a special case.
dialer::Control NetworkManager::AutoRedirectOutputMarkFunc() const {
  return [](std::string_view, std::string_view, int) { return Error(); };
}

// The first nonzero mark wins and 0 means none is set. Test and store share one lock, or two
// callers at once could both find it free.
Error NetworkManager::RegisterAutoRedirectOutputMark(uint32_t mark) {
  std::lock_guard lock(mark_mu_);
  if (auto_redirect_output_mark_.load() != 0) return Error::New("only one auto-redirect can be configured");
  auto_redirect_output_mark_ = mark;
  return {};
}

Error NetworkManager::UpdateInterfaces() { return finder_->Update(); }

void NetworkManager::UpdateWIFIState() {
  // There is no monitor before the post-start stage or when no rule asks for WIFI, and then
  // nothing changes.
  if (!wifi_monitor_) return;
  OnWIFIStateChanged(wifi_monitor_->ReadWIFIState());
}

// Both the monitor's callback and UpdateWIFIState end here, so a state that was pushed and then
// read again is logged once.
void NetworkManager::OnWIFIStateChanged(adapter::WIFIState state) {
  // Normalized before the comparison, or another spelling of the same BSSID would pass for a
  // change.
  state.bssid = adapter::NormalizeWIFIBSSID(state.bssid);
  {
    // Compare and store happen under one exclusive lock; it is released before logging.
    std::unique_lock lock(wifi_state_mu_);
    if (state.ssid == wifi_state_.ssid && state.bssid == wifi_state_.bssid) return;
    wifi_state_ = state;
  }
  if (state.ssid.empty()) {
    logger_->Info("WIFI disconnected");
  } else {
    logger_->Info("WIFI state changed: SSID=", state.ssid, ", BSSID=", state.bssid);
  }
}

// With no interface the engine is paused and existing connections are left alone. With one, the
// order matters: the pause is lifted and the WIFI state reread before the reset, so components
// told of the change meet the current state.
void NetworkManager::OnDefaultInterface(const std::optional<adapter::NetworkInterface>& iface) {
  if (!iface) {
    if (pause_) pause_->NetworkPause();
    logger_->Error("missing default interface");
    return;
  }
  if (pause_) pause_->NetworkWake();
  logger_->Info("updated default interface ", iface->name, ", index ", iface->index);
  UpdateWIFIState();
  if (started_) ResetNetwork();
}

// Suspend and automatic resume reset the network whether or not there is a pause manager. A user
// resume acts only while the device still counts as paused: after suspend, automatic resume, user
// resume, the last finds it awake and doesn't drop the connections a second time.
void NetworkManager::OnPowerEvent(platform::PowerEvent event) {
  switch (event) {
    case platform::PowerEvent::kSuspend:
      if (pause_) pause_->DevicePause();
      ResetNetwork();
      break;
    case platform::PowerEvent::kResumeUser:
      if (pause_ && pause_->IsDevicePaused()) {
        pause_->DeviceWake();
        ResetNetwork();
      }
      break;
    case platform::PowerEvent::kResumeAutomatic:
      if (pause_) pause_->DeviceWake();
      ResetNetwork();
      break;
  }
}

// Takes the registered set of constructors, replaces the network manager's and stores the set
// again, so the others stay as they were. The lambda turns the concrete manager into the adapter
// interface the set expects.
void RegisterNetworkManager() {
  CoreConstructors core = RegisteredCoreConstructors();
  core.network_manager =
      [](const ContextPtr& ctx, CoreConstructors::LoggerPtr logger, const option::RouteOptions& route,
         const option::DNSOptions& dns) -> Result<std::shared_ptr<adapter::NetworkManager>> {
    auto nm = NewNetworkManager(ctx, std::move(logger), route, dns);
    if (!nm.ok()) return nm.error();
    return std::shared_ptr<adapter::NetworkManager>(std::move(*nm));
  };
  RegisterCoreConstructors(std::move(core));
}

std::vector<std::string> NetworkManager::MyInterfaces() const {
  std::lock_guard lock(my_interfaces_mu_);
  return my_interfaces_;
}

void NetworkManager::RegisterMyInterface(const std::string& name) {
  {
    std::lock_guard lock(my_interfaces_mu_);
    // Registering a name twice keeps one entry, so a single unregister removes it. The lock ends
    // with this block and is not held during the refresh below.
    if (std::find(my_interfaces_.begin(), my_interfaces_.end(), name) == my_interfaces_.end())
      my_interfaces_.push_back(name);
  }
  // Flows from the adapter's own address must count as local sources (which
  // process rules need) from its first packet on, not only once the monitor
  // has read the list again after its settling time; a game's flow routed
  // before then would keep its outbound for its whole life.
  if (Error err = finder_->Update()) logger_->Error("update interfaces: ", err);
}

void NetworkManager::UnregisterMyInterface(const std::string& name) {
  std::lock_guard lock(my_interfaces_mu_);
  // An unknown name changes nothing. The finder is not refreshed here, unlike on registration.
  std::erase(my_interfaces_, name);
}

}  // namespace corvane::route
