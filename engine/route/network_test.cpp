/*
 * Checks how the route network manager is created, started, fed system events and closed, and
 * tests the default interface choice, the address lookup and the update monitor on their own. The
 * manager tests follow one pattern: a ListenerWorld gets its interface choice, rules or failing
 * facilities, Make() builds a manager over it, and Start runs the stages the test needs. The
 * world's callbacks then play the part of the system. Results are read back from the captured log,
 * the pause state and Told(), the running count of notices given to listening components.
 */
#include "engine/route/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "engine/adapter/service_map.h"
#include "engine/testing/fakes.h"
#include "engine/testing/logger.h"
#include "engine/common/dialer/syserr.h"
#include "engine/route/testing/network.h"
#include "platform/testing/dbus_fixture.h"

namespace corvane::route {
namespace {

using testing::Count;
using ::testing::ElementsAre;
using testing::EventuallyLogged;
using ::testing::HasSubstr;
using testing::ListenerWorld;

// Each case must fail with its exact error text, and the refusal has to come before the network
// monitor factory is called, so a rejected configuration leaves no monitor behind.
TEST(NetworkManagerCreate, RefusesOptionsThisSystemCannotHonour) {
  struct Case {
    const char* name;
    std::function<void(option::RouteOptions&)> set;
    const char* error;
  };
  const Case cases[] = {
      {"android vpn", [](auto& r) { r.override_android_vpn = true; },
       "`override_android_vpn` is only supported on Android"},
      {"routing mark", [](auto& r) { r.default_mark.value = 0x1234; },
       "`default_mark` is only supported on linux"},
      {"mark wins over strategy conflicts",
       [](auto& r) {
         // The strategy alone would be refused too, since auto_detect_interface is left unset.
         // Expecting the mark's error fixes the order of the two checks.
         r.default_mark.value = 1;
         r.default_network_strategy = option::NetworkStrategy::kFallback;
       },
       "`default_mark` is only supported on linux"},
      {"strategy and interface",
       [](auto& r) {
         // Detection is switched on so that the strategy's other requirement is met and the
         // conflict with default_interface is the one left to report.
         r.default_network_strategy = option::NetworkStrategy::kHybrid;
         r.default_interface = "eth0";
         r.auto_detect_interface = true;
       },
       "`default_network_strategy` is conflict with `default_interface`"},
      {"strategy without detection",
       [](auto& r) { r.default_network_strategy = option::NetworkStrategy::kDefault; },
       "`auto_detect_interface` is required by `default_network_strategy`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    option::RouteOptions route;
    c.set(route);
    bool monitor_made = false;
    NetworkFacilities f;
    // The factory only records that it was called. Its null monitor would matter only if creation
    // went on past the option checks.
    f.network_monitor = [&](auto) {
      monitor_made = true;
      return std::unique_ptr<platform::NetworkUpdateMonitor>();
    };
    auto nm = NewNetworkManager(adapter::ContextWithServiceMap(Context::Background()),
                                std::make_shared<corvane::testing::CaptureLogger>(), route, {}, f);
    ASSERT_FALSE(nm.ok());
    EXPECT_EQ(nm.error().Text(), c.error);
    EXPECT_FALSE(monitor_made);
  }
}

// The manager is looked up through the service map rather than used directly, which shows that
// creation registers it in the context under the interface the dialers ask for.
TEST(NetworkManagerCreate, CopiesDefaultDialOptionsAndOffersThemToDialers) {
  option::RouteOptions route;
  route.auto_detect_interface = true;
  route.default_network_strategy = option::NetworkStrategy::kFallback;
  route.default_network_type = {option::InterfaceType::kWIFI};
  route.default_fallback_network_type = {option::InterfaceType::kCellular, option::InterfaceType::kEthernet};
  // Delay, types, strategy and resolver fields get distinct values, so a field copied into the
  // wrong place shows up in the comparisons below.
  route.default_fallback_delay = std::chrono::milliseconds(300);
  option::DomainResolveOptions resolver;
  resolver.server = "local";
  resolver.strategy = option::DomainStrategy::kIPv4Only;
  resolver.rewrite_ttl = 60;
  resolver.client_subnet = Prefix::Parse("192.0.2.0/24");
  route.default_domain_resolver = resolver;
  auto ctx = adapter::ContextWithServiceMap(Context::Background());
  auto nm = NewNetworkManager(ctx, std::make_shared<corvane::testing::CaptureLogger>(), route, {},
                              testing::QuietFacilities());
  ASSERT_TRUE(nm.ok()) << nm.error().Text();
  auto view = adapter::LookupService<dialer::DialerNetworkManager>(ctx);
  ASSERT_NE(view, nullptr);
  auto o = view->DefaultOptions();
  EXPECT_TRUE(view->AutoDetectInterface());
  EXPECT_EQ(o.DomainResolver, "local");
  EXPECT_EQ(o.DomainResolveOptions.Strategy, option::DomainStrategy::kIPv4Only);
  EXPECT_EQ(o.DomainResolveOptions.RewriteTTL, 60u);
  EXPECT_EQ(o.DomainResolveOptions.ClientSubnet.String(), "192.0.2.0/24");
  EXPECT_EQ(o.Strategy, option::NetworkStrategy::kFallback);
  EXPECT_THAT(o.NetworkType, ElementsAre(option::InterfaceType::kWIFI));
  EXPECT_THAT(o.FallbackNetworkType,
              ElementsAre(option::InterfaceType::kCellular, option::InterfaceType::kEthernet));
  EXPECT_EQ(o.FallbackDelay, std::chrono::milliseconds(300));
  // No mark was set in the route options, so the dial options have to carry zero.
  EXPECT_EQ(o.RoutingMark, 0u);
}

// The metric is the adapter's own IPv4 metric, which the picker adds to the metric of a route
// through that adapter.
platform::Adapter MakeAdapter(uint32_t index, uint32_t type, bool up, bool hardware, uint32_t metric = 0) {
  platform::Adapter a;
  a.index = index;
  a.name = "if" + std::to_string(index);
  a.if_type = type;
  a.up = up;
  a.hardware = hardware;
  a.ipv4_metric = metric;
  return a;
}

// A prefix length of 0 makes this a default route. The subnet case passes 24 to get a route that
// the picker must not take for one.
platform::Ipv4Route DefaultVia(uint32_t index, uint32_t metric, uint8_t prefix = 0) {
  platform::Ipv4Route r;
  r.prefix_len = prefix;
  r.interface_index = index;
  r.metric = metric;
  r.has_gateway = true;
  return r;
}

// The winner is the default route with the lowest sum of route metric and adapter metric, among
// adapters that are up, hardware and not loopback. Adapters 1, 4 and 5 each break one of these
// conditions, so their routes at metric 0 lose to adapter 3 at 500.
TEST(PickDefaultInterface, LowestMetricAmongUsablePhysicalAdapters) {
  using platform::kIfTypeEthernet;
  using platform::kIfTypeLoopback;
  using platform::kIfTypeWifi;
  using platform::kIfTypeWwan;
  // Only adapter 2 has a metric of its own, 10. A route metric of 95 through it therefore counts
  // as 105 and loses to 100 through adapter 3, while 80 counts as 90 and wins.
  const std::vector<platform::Adapter> adapters = {
      MakeAdapter(1, kIfTypeLoopback, true, true),
      MakeAdapter(2, kIfTypeEthernet, true, true, 10),
      MakeAdapter(3, kIfTypeWifi, true, true),
      MakeAdapter(4, kIfTypeEthernet, true, false),  // a VPN's virtual adapter
      MakeAdapter(5, kIfTypeEthernet, false, true),  // unplugged
      MakeAdapter(6, kIfTypeWwan, true, true),
  };
  struct Case {
    const char* name;
    std::vector<platform::Ipv4Route> routes;
    // Empty means that no interface may be chosen; the type below is then not compared.
    std::optional<int> index;
    constant::InterfaceType type{constant::InterfaceTypeOther};
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"only a subnet route", {DefaultVia(2, 0, 24)}, std::nullopt},
      {"loopback, virtual and down are passed over",
       {DefaultVia(1, 0), DefaultVia(4, 0), DefaultVia(5, 0), DefaultVia(3, 500)},
       3,
       constant::InterfaceTypeWIFI},
      {"interface metric counts", {DefaultVia(2, 95), DefaultVia(3, 100)}, 3, constant::InterfaceTypeWIFI},
      {"route metric counts", {DefaultVia(2, 80), DefaultVia(3, 100)}, 2, constant::InterfaceTypeEthernet},
      {"a tie keeps the first", {DefaultVia(3, 10), DefaultVia(6, 10)}, 3, constant::InterfaceTypeWIFI},
      {"modem", {DefaultVia(6, 0)}, 6, constant::InterfaceTypeCellular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PickDefaultInterface(adapters, c.routes);
    // An ASSERT, because the lines after it dereference both optionals once they agree that there
    // is a choice.
    ASSERT_EQ(got.has_value(), c.index.has_value());
    if (!got) continue;
    EXPECT_EQ(got->index, *c.index);
    EXPECT_EQ(got->type, c.type);
  }
}

TEST(InterfaceFinderTest, AddressLookupPrefersOwnerThenSubnetAmongRunningInterfaces) {
  auto make = [](uint32_t index, const char* name, uint32_t flags, std::vector<const char*> prefixes) {
    platform::NetInterface i;
    i.index = index;
    i.name = name;
    i.flags = flags;
    // The parse result is dereferenced unchecked, so the table may hold valid prefixes only.
    for (auto* p : prefixes) i.addresses.push_back(*Prefix::Parse(p));
    return i;
  };
  // Lookup needs the running flag as well as the up flag. The "down" entry has only the latter and
  // must not be found by its subnet.
  const uint32_t running = platform::kInterfaceUp | platform::kInterfaceRunning;
  InterfaceFinder finder([&]() -> Result<std::vector<platform::NetInterface>> {
    return std::vector<platform::NetInterface>{
        make(2, "wide", running, {"10.0.0.1/8"}),
        make(3, "narrow", running, {"10.1.2.3/24", "fd00::3/64"}),
        make(4, "down", platform::kInterfaceUp, {"172.16.0.1/16"}),
    };
  });
  // Loads the list that the lookups below search. An Error converts to true when it holds a
  // failure, so ASSERT_FALSE is the check for success here and in the tests below.
  ASSERT_FALSE(finder.Update());
  struct Case {
    const char* address;
    const char* name;  // nullptr: not found
  };
  const Case cases[] = {
      {"10.1.2.3", "narrow"},                                  // owned, though "wide" holds it first
      {"10.1.2.9", "wide"},                                    // subnets in list order, not the narrowest
      {"fd00::77", "narrow"},                                  //
      {"::ffff:10.1.2.3", "narrow"}, {"172.16.0.9", nullptr},  // only a link that is not running has it
      {"192.0.2.1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = finder.ByAddr(*IPAddr::Parse(c.address));
    if (c.name == nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), "no such network interface");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->name, c.name);
    }
  }
}

// Start makes one check itself, and the five updates that follow must be folded into a single
// second check. The callback therefore sees index 2 from the start and 7 from the burst, and
// nothing in between.
TEST(DefaultInterfaceMonitorTest, BurstOfUpdatesIsCheckedOnceAfterItSettles) {
  auto finder = std::make_shared<InterfaceFinder>(
      []() -> Result<std::vector<platform::NetInterface>> { return std::vector<platform::NetInterface>{}; });
  // Atomic because the check function may run on another thread while the test polls the count or
  // changes the index.
  std::atomic<int> checks{0};
  std::atomic<int> index{2};
  DefaultInterfaceMonitor monitor(finder, std::make_shared<corvane::testing::CaptureLogger>(),
                                  [&]() -> Result<std::optional<DefaultChoice>> {
                                    ++checks;
                                    return std::optional<DefaultChoice>(DefaultChoice{index.load()});
                                  });
  std::mutex mu;
  std::vector<int> seen;
  monitor.RegisterCallback([&](const std::optional<adapter::NetworkInterface>& i) {
    std::lock_guard lock(mu);
    // 0 stands for a lost default interface, so a wrong report of one would show up in the
    // sequence.
    seen.push_back(i ? i->index : 0);
  });
  ASSERT_FALSE(monitor.Start());
  EXPECT_EQ(checks.load(), 1);
  // Changed before the burst, so that whichever update leads to the check, it finds the new index.
  index = 7;
  for (int i = 0; i < 5; ++i) monitor.NetworkUpdated();
  ASSERT_TRUE(testing::Eventually([&] { return checks.load() >= 2; }));
  // The monitor is closed before the final count, so that a late extra check cannot slip in after
  // the comparison.
  ASSERT_FALSE(monitor.Close());
  EXPECT_EQ(checks.load(), 2);
  // Locked only after Close, because a callback still in progress would need this mutex to finish.
  std::lock_guard lock(mu);
  EXPECT_THAT(seen, ElementsAre(2, 7));
}

// Hands each test a manager that is built but not started, with the Wi-Fi interface of index 2 as
// the default. Tests that need other settings build a ListenerWorld of their own and leave this
// one idle.
class NetworkManagerEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.choice = DefaultChoice{2, constant::InterfaceTypeWIFI};
    auto nm = world_.Make();
    ASSERT_TRUE(nm.ok()) << nm.error().Text();
    nm_ = *nm;
  }

  ListenerWorld world_;
  // Declared after world_, so this reference is dropped before the world whose facilities the
  // manager was given.
  std::shared_ptr<NetworkManager> nm_;
};

// Follows the default interface from wlan0 to none and then to eth0. Finding it at start and
// losing it tell no component; losing it pauses the network, and the new interface lifts the pause
// and tells the three components once each.
TEST_F(NetworkManagerEvents, DefaultInterfaceLostAndBack) {
  ASSERT_FALSE(nm_->Start(adapter::StartStateInitialize));
  // Found during start: logged, but nobody is told yet.
  EXPECT_THAT(world_.logger->Texts(), ElementsAre("updated default interface wlan0, index 2"));
  // The test supplied only an index and a type. The name, MTU, hardware address and prefix have to
  // be filled in from the interface that has this index.
  auto iface = nm_->DefaultNetworkInterface();
  ASSERT_TRUE(iface.has_value());
  EXPECT_EQ(iface->type, constant::InterfaceTypeWIFI);
  EXPECT_EQ(iface->name, "wlan0");
  EXPECT_EQ(iface->mtu, 1500);
  EXPECT_EQ(iface->hardware_addr, "02:00:00:00:00:02");
  ASSERT_EQ(iface->addresses.size(), 1u);
  EXPECT_EQ(iface->addresses[0].String(), "192.168.1.20/24");
  for (auto stage : {adapter::StartStateStart, adapter::StartStatePostStart, adapter::StartStateStarted}) {
    ASSERT_FALSE(nm_->Start(stage));
  }
  // Running the remaining stages must not turn the interface found at start into a change.
  EXPECT_EQ(world_.Told(), 0);

  // After start the choice is changed through SetChoice; the field itself is written only before
  // Make().
  world_.SetChoice(std::nullopt);
  world_.FireNetworkUpdate();
  // The update is handled asynchronously, so the log line is the signal to go on. The checks after
  // it do not poll: the pause and the cleared interface must be in place by the time the line
  // appears.
  ASSERT_TRUE(EventuallyLogged(*world_.logger, "missing default interface"));
  EXPECT_TRUE(world_.pause->IsNetworkPaused());
  EXPECT_FALSE(nm_->DefaultNetworkInterface().has_value());
  EXPECT_EQ(world_.Told(), 0);

  world_.SetChoice(DefaultChoice{3, constant::InterfaceTypeEthernet});
  world_.FireNetworkUpdate();
  ASSERT_TRUE(EventuallyLogged(*world_.logger, "updated default interface eth0, index 3"));
  EXPECT_FALSE(world_.pause->IsNetworkPaused());
  EXPECT_EQ(nm_->DefaultNetworkInterface()->type, constant::InterfaceTypeEthernet);
  // Each listening component once: endpoint, inbound, outbound.
  EXPECT_TRUE(testing::Eventually([&] { return world_.Told() == 3; }));
  // The order is fixed as well as the count, and it is read only once all three have been told.
  EXPECT_THAT(world_.order, ElementsAre("endpoint", "inbound", "outbound"));
  // One loss gives one line; the recovery must not log the loss again.
  EXPECT_EQ(Count(world_.logger->Texts(), "missing default interface"), 1);
  ASSERT_FALSE(nm_->Close());
}

// Suspend pauses the device and resets the network. A user resume wakes and resets only a device
// that was paused, so suspend plus user resume gives two resets and the same resume alone gives
// none. An automatic resume resets even without a suspend, but sends no pause event.
TEST_F(NetworkManagerEvents, PowerEvents) {
  struct Case {
    const char* name;
    std::vector<platform::PowerEvent> events;
    // One reset tells the endpoint, the inbound and the outbound, so two resets are expected as 6
    // notices.
    int resets;
    bool paused_after;
    std::vector<pause::Event> pause_events;
  };
  using platform::PowerEvent;
  const Case cases[] = {
      {"suspend and user resume",
       {PowerEvent::kSuspend, PowerEvent::kResumeUser},
       2,
       false,
       {pause::Event::kDevicePaused, pause::Event::kDeviceWake}},
      {"user resume without suspend", {PowerEvent::kResumeUser}, 0, false, {}},
      {"automatic resume without suspend", {PowerEvent::kResumeAutomatic}, 1, false, {}},
      {"suspend only", {PowerEvent::kSuspend}, 1, true, {pause::Event::kDevicePaused}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each case, so that notices and pause state start from nothing.
    ListenerWorld world;
    world.choice = DefaultChoice{2, constant::InterfaceTypeWIFI};
    auto nm = world.Make();
    ASSERT_TRUE(nm.ok());
    std::vector<pause::Event> pause_events;
    // Registered before the manager starts, so that no pause event can be missed.
    world.pause->RegisterCallback([&](pause::Event e) { pause_events.push_back(e); });
    for (auto stage : {adapter::StartStateInitialize, adapter::StartStateStart})
      ASSERT_FALSE((*nm)->Start(stage));
    // The world holds the callback that the manager gave to its power listener, which must exist
    // once the Start stage has run.
    ASSERT_TRUE(world.power_callback);
    for (auto e : c.events) world.power_callback(e);
    // Read without polling, which requires the manager to finish its resets before the power
    // callback returns.
    EXPECT_EQ(world.Told(), c.resets * 3);
    EXPECT_EQ(world.pause->IsDevicePaused(), c.paused_after);
    EXPECT_EQ(pause_events, c.pause_events);
  }
}

// Failing to create the listener is only logged and start goes on, whereas a listener that was
// created but fails to start makes Start return the error.
TEST_F(NetworkManagerEvents, PowerListenerFailures) {
  {
    ListenerWorld world;
    world.facilities.power_listener = [](auto) -> Result<std::unique_ptr<platform::PowerListener>> {
      return Error::New("connect to the system bus: no such file or directory");
    };
    auto nm = world.Make();
    ASSERT_TRUE(nm.ok());
    // The Initialize stage is skipped, so no line about the default interface joins the exact log
    // comparison.
    EXPECT_FALSE((*nm)->Start(adapter::StartStateStart));
    EXPECT_THAT(
        world.logger->Texts(),
        ElementsAre("initialize power listener: connect to the system bus: no such file or directory"));
  }
  {
    ListenerWorld world;
    world.power_start_error = Error::New("bus gone");
    auto nm = world.Make();
    ASSERT_TRUE(nm.ok());
    Error err = (*nm)->Start(adapter::StartStateStart);
    EXPECT_EQ(err.Text(), "start power listener: bus gone");
  }
}

// The power listener's failure comes first and must not keep the network monitor from being
// closed. Both errors come back joined, in the order of the steps.
TEST_F(NetworkManagerEvents, CloseRunsEveryStepAndJoinsFailures) {
  ListenerWorld world;
  world.power_close_error = Error::New("p");
  world.network_close_error = Error::New("n");
  auto nm = world.Make();
  ASSERT_TRUE(nm.ok());
  for (auto stage : {adapter::StartStateInitialize, adapter::StartStateStart})
    ASSERT_FALSE((*nm)->Start(stage));
  EXPECT_EQ((*nm)->Close().Text(), "(close power listener: p | close network monitor: n)");
  EXPECT_TRUE(world.network_closed);
}

// Runs the platform's own power listener against a private bus instead of calling the callback by
// hand. Sleep and wake each reset the three components, hence 6 notices.
TEST(NetworkManagerPower, LoginManagerSleepAndWakeResetTwice) {
  // Declared before the world, so the bus outlives the manager that is connected to it.
  tarvo::platform::testing::DbusFixture bus;
  if (!bus.ok()) GTEST_SKIP() << "dbus-daemon unavailable";
  ListenerWorld world;
  world.facilities.power_listener = tarvo::platform::NewPowerListener;
  auto nm = world.Make();
  ASSERT_TRUE(nm.ok());
  for (auto stage : {adapter::StartStateInitialize, adapter::StartStateStart})
    ASSERT_FALSE((*nm)->Start(stage));
  ASSERT_TRUE(bus.PrepareForSleep(true));
  // Waiting here lets the sleep take full effect before the wake is sent; otherwise the pause
  // might come and go between two polls.
  ASSERT_TRUE(testing::Eventually([&] { return world.pause->IsDevicePaused(); }));
  ASSERT_TRUE(bus.PrepareForSleep(false));
  ASSERT_TRUE(testing::Eventually([&] { return world.Told() == 6; }));
  EXPECT_FALSE(world.pause->IsDevicePaused());
  ASSERT_FALSE((*nm)->Close());
}

// The first two reports differ only in how the BSSID is written. Both normalise to the colon form
// in lower case, so the second counts as no change and is not logged.
TEST(NetworkManagerWIFI, SameNetworkLoggedOnceAfterNormalising) {
  ListenerWorld world;
  world.choice = DefaultChoice{2, constant::InterfaceTypeWIFI};
  option::Rule rule;
  option::Rule inner;
  inner.default_options.conditions.wifi_bssid = {"aa:bb:cc:dd:ee:ff"};
  rule.type = option::kRuleTypeLogical;
  // The Wi-Fi condition sits inside a logical rule, so the manager has to search nested rules to
  // learn that it needs the Wi-Fi state.
  rule.logical_options.logical.rules = {inner};
  world.route.rules = {rule};
  auto nm = world.Make();
  ASSERT_TRUE(nm.ok());
  EXPECT_TRUE((*nm)->NeedWIFIState());
  // The stages run up to PostStart, the one in which the Wi-Fi monitor is created.
  for (auto stage : {adapter::StartStateInitialize, adapter::StartStateStart, adapter::StartStatePostStart})
    ASSERT_FALSE((*nm)->Start(stage));
  ASSERT_TRUE(world.wifi_callback);
  world.wifi_callback({"home", "AA-BB-CC-DD-EE-FF"});
  world.wifi_callback({"home", "aabbccddeeff"});
  // An empty SSID and BSSID report a disconnection, which also clears the stored state.
  world.wifi_callback({"", ""});
  EXPECT_THAT(world.logger->Texts(),
              ElementsAre("updated default interface wlan0, index 2",
                          "WIFI state changed: SSID=home, BSSID=aa:bb:cc:dd:ee:ff", "WIFI disconnected"));
  EXPECT_EQ((*nm)->WIFIState().ssid, "");
}

// Start succeeds in both cases. A general error is logged as a warning, while ErrInvalidArgument
// is passed over in silence.
TEST(NetworkManagerWIFI, MonitorCreationFailureWarnsUnlessThePlatformHasNone) {
  struct Case {
    Error error;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {Error::New("no wireless interfaces found"), {"create WIFI monitor: no wireless interfaces found"}},
      {dialer::ErrInvalidArgument(), {}},
  };
  for (const auto& c : cases) {
    ListenerWorld world;
    option::DNSRule rule;
    // Here the need for Wi-Fi state comes from a DNS rule; the test above gets it from a route
    // rule.
    rule.default_options.conditions.wifi_ssid = {"office"};
    world.dns.raw.rules = {rule};
    world.facilities.wifi_monitor = [&](auto) -> Result<std::unique_ptr<WIFIMonitor>> { return c.error; };
    // With no default interface and only PostStart run, the log must hold the case's warnings and
    // nothing else.
    world.choice = std::nullopt;
    auto nm = world.Make();
    ASSERT_TRUE(nm.ok());
    ASSERT_FALSE((*nm)->Start(adapter::StartStatePostStart));
    auto texts = world.logger->Texts();
    EXPECT_EQ(texts, c.warnings);
  }
}

TEST(NetworkManagerWIFI, TheSystemMonitorOnAMachineWithoutWireless) {
  // The result depends on the machine's hardware, so the monitor is tried first and the test is
  // skipped where it can be created.
  auto probe = NewWIFIMonitor([](adapter::WIFIState) {});
  if (probe.ok()) GTEST_SKIP() << "this machine has a wireless interface";
  ListenerWorld world;
  option::DNSRule rule;
  rule.default_options.conditions.wifi_ssid = {"office"};
  world.dns.raw.rules = {rule};
  world.facilities.wifi_monitor = NewWIFIMonitor;
  world.choice = std::nullopt;
  auto nm = world.Make();
  ASSERT_TRUE(nm.ok());
  ASSERT_FALSE((*nm)->Start(adapter::StartStatePostStart));
  EXPECT_EQ(world.logger->Texts(),
            std::vector<std::string>{"create WIFI monitor: no wireless interfaces found"});
}

// The refused call must not overwrite the stored mark. Registration works on a manager that was
// never started.
TEST(NetworkManagerMark, SecondRegistrationFailsAndKeepsTheFirst) {
  ListenerWorld world;
  auto nm = world.Make();
  ASSERT_TRUE(nm.ok());
  EXPECT_FALSE((*nm)->RegisterAutoRedirectOutputMark(0x2023));
  EXPECT_EQ((*nm)->RegisterAutoRedirectOutputMark(0x2024).Text(), "only one auto-redirect can be configured");
  EXPECT_EQ((*nm)->AutoRedirectOutputMark(), 0x2023u);
}

}  // namespace
}  // namespace corvane::route
