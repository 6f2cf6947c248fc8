/*
 * Runs NetworkManager against real Linux links and routes in a network namespace. SetUp creates
 * tvup0, which holds the default route, and tvlan0, which has only a local subnet; each test then
 * starts a manager inside ns_.Run and changes the links through ns_.In. The outcome is read from
 * the interface a socket ends up bound to, the log, the pause state and the manager's own lists.
 * Without namespace support the tests are skipped.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/common/dialer/control.h"
#include "engine/route/network.h"
#include "engine/route/testing/network.h"
#include "platform/testing/netns_fixture.h"

namespace corvane::route {
namespace {

using tarvo::platform::testing::NetnsFixture;
using testing::EventuallyLogged;

// The interface a UDP socket ends up bound to after the control ran, or the
// control's error.
Result<uint32_t> BoundBy(const dialer::Control& control, const std::string& destination) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New("socket");
  // The control is called directly and the socket is never connected, so the index read back is
  // the control's choice alone.
  Error err = control("udp4", destination, fd);
  // The error is stored rather than returned at once, so the socket is closed on both paths.
  Result<uint32_t> out = err ? Result<uint32_t>(err) : dialer::ReadBoundInterface(fd);
  ::close(fd);
  return out;
}

class NetworkManagerNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs, so it must cope
    // with an override that was never set.
    if (!ns_.ok()) GTEST_SKIP() << "network namespaces unavailable";
    // The uplink counts as a wired adapter; the second link stays virtual and
    // only carries a local subnet.
    ASSERT_TRUE(ns_.Veth("tvup0"));
    ASSERT_TRUE(ns_.In("ip addr add 10.9.0.2/24 dev tvup0"));
    ASSERT_TRUE(ns_.Veth("tvlan0"));
    ASSERT_TRUE(ns_.In("ip addr add 10.8.0.2/24 dev tvlan0"));
    ASSERT_TRUE(ns_.In("ip route add default via 10.9.0.1 dev tvup0 metric 20"));
    // A veth link is virtual, and PickDefaultInterface drops adapters that are not hardware, so
    // tvup0 has to be declared an Ethernet device to qualify. The override is set outside the
    // fixture and would outlast it if TearDown did not clear it.
    tarvo::platform::SetLinkClassOverrideForTesting(
        [](std::string_view name) -> std::optional<tarvo::platform::LinkClass> {
          if (name == "tvup0") return tarvo::platform::LinkClass{tarvo::platform::kIfTypeEthernet, true};
          return std::nullopt;
        });
    // The system's own facilities go in here, before Make, so that the manager is built with them.
    world_.facilities.network_monitor = tarvo::platform::NewNetworkUpdateMonitor;
    world_.facilities.interfaces = tarvo::platform::ListInterfaces;
    world_.facilities.default_interface = SystemDefaultInterface;
    world_.route.auto_detect_interface = true;
  }
  void TearDown() override { tarvo::platform::SetLinkClassOverrideForTesting(nullptr); }

  // The manager, made and taken through every start stage.
  Result<std::shared_ptr<NetworkManager>> Started() {
    // Call this inside ns_.Run, so that the manager reads the namespace's links and routes and not
    // the host's.
    auto made = world_.Make();
    if (!made.ok()) return made;
    for (auto stage : {adapter::StartStateInitialize, adapter::StartStateStart, adapter::StartStatePostStart,
                       adapter::StartStateStarted}) {
      if (Error err = (*made)->Start(stage)) return Wrap(err, "start");
    }
    return made;
  }

  NetnsFixture ns_;
  testing::ListenerWorld world_;
};

TEST_F(NetworkManagerNetns, DefaultRouteRemovedAndRestored) {
  ASSERT_TRUE(ns_.Run([&] {
    const uint32_t up = ::if_nametoindex("tvup0");
    const uint32_t lan = ::if_nametoindex("tvlan0");
    ASSERT_NE(up, 0u);
    const std::string updated = "updated default interface tvup0, index " + std::to_string(up);

    auto made = Started();
    ASSERT_TRUE(made.ok()) << made.error().Text();
    auto nm = *made;
    // The first check in Start must report the default interface once, and the later start stages
    // must not repeat it.
    EXPECT_EQ(testing::Count(world_.logger->Texts(), updated), 1);
    ASSERT_TRUE(nm->DefaultNetworkInterface());
    EXPECT_EQ(nm->DefaultNetworkInterface()->type, constant::InterfaceTypeEthernet);

    auto control = nm->AutoDetectInterfaceFunc();
    ASSERT_TRUE(control);
    struct Case {
      const char* destination;
      uint32_t index;
    };
    const Case bound[] = {
        {"198.51.100.7:443", up},  // the internet: the default interface
        {"10.8.0.9:53", lan},      // a local subnet wins over the default route
        {"127.0.0.1:53", 0},       // loopback stays unbound
        {"224.0.0.251:5353", 0},   // so does multicast
        {"", up},                  // no destination: the default interface
    };
    for (const auto& c : bound) {
      SCOPED_TRACE(c.destination);
      auto got = BoundBy(control, c.destination);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.index);
    }

    ASSERT_TRUE(ns_.In("ip route del default"));
    // The monitor checks only after its settle time, so the test has to wait for the log line
    // before looking at the state.
    ASSERT_TRUE(EventuallyLogged(*world_.logger, "missing default interface"));
    EXPECT_TRUE(world_.pause->IsNetworkPaused());
    EXPECT_FALSE(nm->DefaultNetworkInterface());
    auto lost = BoundBy(control, "198.51.100.7:443");
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().Text(), "no route to internet");
    auto local = BoundBy(control, "10.8.0.9:53");
    ASSERT_TRUE(local.ok()) << local.error().Text();
    EXPECT_EQ(*local, lan);
    // Neither the first detection at start nor the loss may raise this count; it reaches 3 only
    // after the route is back.
    EXPECT_EQ(world_.Told(), 0);

    ASSERT_TRUE(ns_.In("ip route add default via 10.9.0.1 dev tvup0 metric 20"));
    // The same text was already logged at start, so waiting for its mere presence would succeed at
    // once, before the route is noticed.
    ASSERT_TRUE(EventuallyLogged(*world_.logger, updated, 1));
    EXPECT_FALSE(world_.pause->IsNetworkPaused());
    EXPECT_TRUE(testing::Eventually([&] { return world_.Told() == 3; }));
    auto back = BoundBy(control, "198.51.100.7:443");
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, up);
    // Further checks during the outage must stay silent, which is what reported_none_ in the
    // monitor ensures.
    EXPECT_EQ(testing::Count(world_.logger->Texts(), "missing default interface"), 1);
    ASSERT_FALSE(nm->Close());
  }));
}

// A TUN inbound's adapter, registered once up, is known with its address at
// once, without waiting for the monitor's settling time.
TEST_F(NetworkManagerNetns, MyInterfaceIsKnownWhenRegistered) {
  ASSERT_TRUE(ns_.Run([&] {
    auto made = Started();
    ASSERT_TRUE(made.ok()) << made.error().Text();
    auto nm = *made;
    // Created after the manager has started, so the list read at start can't contain it.
    ASSERT_TRUE(ns_.Veth("tvtun0"));
    ASSERT_TRUE(ns_.In("ip addr add 198.18.42.1/30 dev tvtun0"));
    auto has_address = [&] {
      for (const auto& iface : nm->InterfaceFinder()) {
        for (const auto& prefix : iface.addresses) {
          if (iface.name == "tvtun0" && prefix.addr.String() == "198.18.42.1") return true;
        }
      }
      return false;
    };
    nm->RegisterMyInterface("tvtun0");
    // Checked right after the call and without Eventually: the list must have been refreshed by
    // the time RegisterMyInterface returns. Waiting here would let the monitor's later refresh
    // hide a missing one.
    EXPECT_TRUE(has_address());
    EXPECT_EQ(nm->MyInterfaces(), std::vector<std::string>{"tvtun0"});
    // Error converts to true on failure, so ASSERT_FALSE demands a Close without error. It runs
    // while still inside the namespace.
    ASSERT_FALSE(nm->Close());
  }));
}

}  // namespace
}  // namespace corvane::route
