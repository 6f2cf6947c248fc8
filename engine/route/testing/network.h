/*
 * Runs a network manager against doubles and lets a test play the part of the system.
 * ListenerWorld::Make fills a fresh context with a pause service and three component managers,
 * then builds the network manager on facilities that leave their callbacks with the world. From
 * there a test sets a default interface, fires an update and waits with Eventually until the
 * listeners have reported. The chosen default and the reports are shared under one mutex.
 * QuietFacilities serves tests that need no events. The world must outlive the manager, because
 * its doubles point back to it.
 */
#pragma once
// Test support for the network manager: doubles of the system facilities, and
// engine managers holding one component of each kind that counts interface
// updates.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter/manager.h"
#include "engine/adapter/service_map.h"
#include "engine/testing/fakes.h"
#include "engine/testing/logger.h"
#include "engine/route/network.h"

namespace corvane::route::testing {

// Waits for an event that another thread brings about; the bound only keeps a
// broken build from hanging.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  // The condition is tested before the clock, so one that already holds returns true even with a
  // limit of zero, and one that turns true during the last sleep still counts. done runs on the
  // calling thread and must do its own locking.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Compares whole lines: one that merely contains the text does not count.
inline int Count(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

// True once the line has been logged one time more than when asked.
inline bool EventuallyLogged(corvane::testing::CaptureLogger& logger, const std::string& text,
                             int before = -1) {
  // Without before, a line logged earlier already satisfies the wait. To wait for a new one, take
  // Count ahead of the action and pass it: with 2, the third occurrence ends the wait.
  if (before < 0) before = 0;
  return Eventually([&] { return Count(logger.Texts(), text) > before; });
}

// Facilities that touch nothing of the host and never call back.
inline NetworkFacilities QuietFacilities() {
  class Idle final : public platform::NetworkUpdateMonitor {
   public:
    Error Start() override { return {}; }
    Error Close() override { return {}; }
  };
  NetworkFacilities f;
  // The callback is dropped here, so no update can arrive through this monitor.
  f.network_monitor = [](auto) { return std::make_unique<Idle>(); };
  f.interfaces = []() -> Result<std::vector<platform::NetInterface>> {
    return std::vector<platform::NetInterface>{};
  };
  // Having no default interface is a success with an empty optional, unlike the power and Wi-Fi
  // makers below, which return errors.
  f.default_interface = []() -> Result<std::optional<DefaultChoice>> {
    return std::optional<DefaultChoice>();
  };
  f.power_listener = [](auto) -> Result<std::unique_ptr<platform::PowerListener>> {
    return Error::New("no power notices in tests");
  };
  f.wifi_monitor = [](auto) -> Result<std::unique_ptr<WIFIMonitor>> {
    return Error::New("no Wi-Fi in tests");
  };
  return f;
}

// A component that counts the interface updates it is told of.
template <typename Base>
class Listening : public Base, public adapter::InterfaceUpdateListener {
 public:
  // kind is passed to the base twice and is also the label reported through told.
  Listening(std::string kind, std::function<void(std::string)> told)
      : Base(kind, kind, {}, std::make_shared<corvane::testing::Journal>()), kind_(kind), told_(told) {}
  void InterfaceUpdated() override { told_(kind_); }

 private:
  std::string kind_;
  std::function<void(std::string)> told_;
};

class ListeningInbound : public adapter::Inbound, public adapter::InterfaceUpdateListener {
 public:
  explicit ListeningInbound(std::function<void(std::string)> told) : told_(std::move(told)) {}
  std::string Tag() const override { return "inbound"; }
  std::string Type() const override { return "inbound"; }
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  void InterfaceUpdated() override { told_("inbound"); }

 private:
  std::function<void(std::string)> told_;
};

// Registering a component type takes a maker of options, and this gives it something to make; the
// factories in Make ignore their options.
struct EmptyOptions : option::Record {};

// One manager under test in a context with an endpoint, an inbound and an
// outbound that listen for interface updates, a pause service, and doubles of
// every system facility that the test drives by hand.
class ListenerWorld {
 public:
  // The lambdas capture this, so the world must stay at one address and can be neither copied nor
  // moved. Each callback field stays empty until the manager asks for the facility it belongs to.
  ListenerWorld() {
    facilities.network_monitor = [this](platform::NetworkUpdateMonitor::Callback cb) {
      network_callback = std::move(cb);
      return std::unique_ptr<platform::NetworkUpdateMonitor>(new NetMonitor(this));
    };
    // The list is the same on each call; with two interfaces up and running, a test can move the
    // default from one to the other.
    facilities.interfaces = [] {
      std::vector<platform::NetInterface> list(2);
      list[0].index = 2;
      list[0].name = "wlan0";
      list[0].mtu = 1500;
      list[0].hardware_addr = "02:00:00:00:00:02";
      list[0].flags = platform::kInterfaceUp | platform::kInterfaceRunning;
      list[0].addresses = {*Prefix::Parse("192.168.1.20/24")};
      list[1].index = 3;
      list[1].name = "eth0";
      list[1].flags = platform::kInterfaceUp | platform::kInterfaceRunning;
      list[1].addresses = {*Prefix::Parse("10.0.0.5/24")};
      return Result<std::vector<platform::NetInterface>>(list);
    };
    facilities.default_interface = [this]() -> Result<std::optional<DefaultChoice>> {
      // choice is read anew for each request, so a SetChoice counts from the next one on.
      std::lock_guard lock(mu_);
      return choice;
    };
    facilities.power_listener = [this](platform::PowerListener::Callback cb) {
      power_callback = std::move(cb);
      return Result<std::unique_ptr<platform::PowerListener>>(std::make_unique<Power>(this));
    };
    facilities.wifi_monitor = [this](WIFIMonitor::Callback cb) {
      wifi_callback = std::move(cb);
      return Result<std::unique_ptr<WIFIMonitor>>(std::make_unique<WIFI>());
    };
  }
  // The context's dialer view keeps the manager alive: drop it while the
  // doubles the manager closes are still here.
  ~ListenerWorld() { ctx.reset(); }
  ListenerWorld(const ListenerWorld&) = delete;
  ListenerWorld& operator=(const ListenerWorld&) = delete;

  // Everything is registered in the context before NewNetworkManager runs, so it can be found from
  // the start. route, dns and facilities are handed over at the end, so a test changes them before
  // calling. A second call makes a new context and new components, but pause, logger and order
  // carry over.
  Result<std::shared_ptr<NetworkManager>> Make() {
    ctx = adapter::ContextWithServiceMap(Context::Background());
    adapter::RegisterService(ctx, pause);
    // Copied into each factory and on into its component, so all three report into the same list.
    auto told = [this](std::string kind) {
      std::lock_guard lock(mu_);
      order.push_back(std::move(kind));
    };
    auto endpoints = std::make_shared<adapter::EndpointRegistry>();
    endpoints->Register(
        "endpoint", [] { return std::make_shared<EmptyOptions>(); },
        [told](const ContextPtr&, adapter::RouterPtr, adapter::LoggerPtr, const std::string&,
               adapter::OptionsPtr) -> Result<adapter::EndpointPtr> {
          return adapter::EndpointPtr(
              std::make_shared<Listening<corvane::testing::FakeEndpoint>>("endpoint", told));
        });
    auto inbounds = std::make_shared<adapter::InboundRegistry>();
    inbounds->Register(
        "inbound", [] { return std::make_shared<EmptyOptions>(); },
        [told](const ContextPtr&, adapter::RouterPtr, adapter::LoggerPtr, const std::string&,
               adapter::OptionsPtr) -> Result<adapter::InboundPtr> {
          return adapter::InboundPtr(std::make_shared<ListeningInbound>(told));
        });
    auto outbounds = std::make_shared<adapter::OutboundRegistry>();
    outbounds->Register(
        "outbound", [] { return std::make_shared<EmptyOptions>(); },
        [told](const ContextPtr&, adapter::RouterPtr, adapter::LoggerPtr, const std::string&,
               adapter::OptionsPtr) -> Result<adapter::OutboundPtr> {
          return adapter::OutboundPtr(
              std::make_shared<Listening<corvane::testing::FakeOutbound>>("outbound", told));
        });
    // Keeps the component managers' lines out of logger, which goes to the network manager and is
    // the one to count lines in.
    auto quiet = std::make_shared<corvane::testing::CaptureLogger>();
    auto endpoint = std::make_shared<adapter::EndpointManager>(quiet, endpoints);
    auto inbound = std::make_shared<adapter::InboundManager>(quiet, inbounds, endpoint);
    auto outbound = std::make_shared<adapter::OutboundManager>(quiet, outbounds, endpoint, "");
    // The list is complete before the loop body runs, so all three Create calls are made even if
    // the first fails. The first error in this order is returned, and no network manager is built.
    for (Error err : {endpoint->Create(ctx, nullptr, quiet, "endpoint", "endpoint", nullptr),
                      inbound->Create(ctx, nullptr, quiet, "inbound", "inbound", nullptr),
                      outbound->Create(ctx, nullptr, quiet, "outbound", "outbound", nullptr)}) {
      if (err) return err;
    }
    adapter::RegisterService(ctx, endpoint);
    adapter::RegisterService(ctx, inbound);
    adapter::RegisterService(ctx, outbound);
    return NewNetworkManager(ctx, logger, route, dns, facilities);
  }

  // Notifies nobody by itself; follow it with FireNetworkUpdate to announce the change.
  void SetChoice(std::optional<DefaultChoice> c) {
    std::lock_guard lock(mu_);
    choice = c;
  }
  // Runs the callback on the caller's thread without holding mu_: default_interface and the
  // listeners' reports lock it, and a std::mutex cannot be locked twice by one thread. The manager
  // must have asked for its network monitor first.
  void FireNetworkUpdate() { network_callback(); }
  // Counts reports, not distinct listeners: two updates that each reach all three components give
  // 6.
  int Told() {
    std::lock_guard lock(mu_);
    return static_cast<int>(order.size());
  }

  option::RouteOptions route;
  option::DNSOptions dns;
  std::optional<DefaultChoice> choice;
  NetworkFacilities facilities;
  ContextPtr ctx;
  std::shared_ptr<corvane::testing::CaptureLogger> logger =
      std::make_shared<corvane::testing::CaptureLogger>();
  std::shared_ptr<pause::Manager> pause = std::make_shared<pause::Manager>();
  platform::NetworkUpdateMonitor::Callback network_callback;
  platform::PowerListener::Callback power_callback;
  WIFIMonitor::Callback wifi_callback;
  // Read at the moment a double is started or closed, so set them beforehand; left empty, those
  // calls succeed.
  Error power_start_error, power_close_error, network_close_error;
  std::atomic<bool> network_closed{false};
  // One label per report in order of arrival; guarded by mu_, so poll with Told while updates may
  // still come.
  std::vector<std::string> order;

 private:
  class NetMonitor final : public platform::NetworkUpdateMonitor {
   public:
    explicit NetMonitor(ListenerWorld* w) : w_(w) {}
    Error Start() override { return {}; }
    Error Close() override {
      // Set ahead of the result, so it shows that Close was called, not that it succeeded.
      w_->network_closed = true;
      return w_->network_close_error;
    }

   private:
    ListenerWorld* w_;
  };
  class Power final : public platform::PowerListener {
   public:
    explicit Power(ListenerWorld* w) : w_(w) {}
    Error Start() override { return w_->power_start_error; }
    Error Close() override { return w_->power_close_error; }

   private:
    ListenerWorld* w_;
  };
  class WIFI final : public WIFIMonitor {
   public:
    Error Start() override { return {}; }
    Error Close() override { return {}; }
    adapter::WIFIState ReadWIFIState() override { return {}; }
  };

  // Guards choice and order, not the callbacks or error fields. Declared last, it is destroyed
  // first, so the manager must be gone by then: the destructor drops ctx, and a test must have
  // dropped its own pointer.
  std::mutex mu_;
};

}  // namespace corvane::route::testing
