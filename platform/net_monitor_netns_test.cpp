/*
 * Runs the network monitor against real kernel changes inside a network namespace. The test thread
 * changes a link, address or route with a shell command, the monitor's thread reports it through
 * Calls, and the test waits for that report before the next step. Afterwards the full interface
 * list is read back and compared with what the commands set up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/net_monitor.h"
#include "platform/testing/netns_fixture.h"

namespace tarvo::platform {
namespace {

using testing::NetnsFixture;

// Counts monitor calls; Wait returns once one came after the last Reset.
class Calls {
 public:
  void Hit() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard lock(mu_);
    n_ = 0;
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so a call that came before Wait counts too. The 20
    // seconds are an upper limit for a missing notice.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return n_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

const NetInterface* Find(const std::vector<NetInterface>& list, const std::string& name) {
  for (const auto& i : list) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

TEST(NetworkUpdateMonitorNetns, SeesLinksAddressesAndRoutesComeAndGo) {
  NetnsFixture ns;
  if (!ns.ok()) GTEST_SKIP() << "network namespaces unavailable";
  ASSERT_TRUE(ns.Run([&] {
    // Declared before the monitor, so it is destroyed after it and the callback's reference stays
    // valid.
    Calls calls;
    auto monitor = NewNetworkUpdateMonitor([&] { calls.Hit(); });
    ASSERT_FALSE(monitor->Start());
    EXPECT_TRUE(monitor->Start()) << "a second start is refused";

    const std::pair<const char*, std::string> steps[] = {
        {"link added", "ip link add tvmon0 type veth peer name tvmon0p"},
        {"link up", "ip link set tvmon0 up"},
        {"peer up", "ip link set tvmon0p up"},
        {"IPv4 address", "ip addr add 10.7.0.2/24 dev tvmon0"},
        {"IPv6 address", "ip addr add fd07::2/64 dev tvmon0 nodad"},
        {"route added", "ip route add default via 10.7.0.1 dev tvmon0 metric 30"},
        {"route removed", "ip route del default via 10.7.0.1 dev tvmon0 metric 30"},
        {"IPv6 route added", "ip -6 route add 2001:db8::/32 via fd07::1 dev tvmon0"},
    };
    for (const auto& [what, cmd] : steps) {
      SCOPED_TRACE(what);
      // Must come before the command: the monitor's thread may call Hit before Sh returns, and a
      // later reset would erase that call.
      calls.Reset();
      ASSERT_TRUE(NetnsFixture::Sh(cmd));
      EXPECT_TRUE(calls.Wait());
    }

    auto list = ListInterfaces();
    ASSERT_TRUE(list.ok()) << list.error().Text();
    const NetInterface* i = Find(*list, "tvmon0");
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->mtu, 1500u);
    EXPECT_EQ(i->hardware_addr.size(), 17u);
    // Masking with 1 + 32 + 4 = 37 and expecting 33 also proves that the loopback bit is clear.
    EXPECT_EQ(i->flags & (kInterfaceUp | kInterfaceRunning | kInterfaceLoopback),
              kInterfaceUp | kInterfaceRunning);
    std::vector<std::string> addresses;
    for (const auto& p : i->addresses) addresses.push_back(p.String());
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "10.7.0.2/24"), addresses.end());
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "fd07::2/64"), addresses.end());
    const NetInterface* lo = Find(*list, "lo");
    ASSERT_NE(lo, nullptr);
    EXPECT_NE(lo->flags & kInterfaceLoopback, 0u);
    EXPECT_TRUE(lo->hardware_addr.empty());

    ASSERT_FALSE(monitor->Close());
    ASSERT_FALSE(monitor->Close());
  }));
}

}  // namespace
}  // namespace tarvo::platform
