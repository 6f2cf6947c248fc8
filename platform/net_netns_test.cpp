/*
 * Checks adapter listing, route changes and name resolution against a real kernel in a network
 * namespace. SetUp builds the links, addresses and two default routes with ip commands, and the
 * test bodies then call the platform functions inside the namespace through Run. Expected values
 * such as metrics and gateways repeat what SetUp configured, so the two must be changed together.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/sys_error.h"
#include "platform/net.h"
#include "platform/testing/netns_fixture.h"

namespace tarvo::platform {
namespace {

using testing::NetnsFixture;

uint32_t Ip(const char* text) { return *ParseIpv4(text); }

// A skip in SetUp keeps the test body from running, but TearDown still runs; clearing a hook that
// was not set does no harm.
class NetLayerNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.ok()) GTEST_SKIP() << "network namespaces unavailable";
    ASSERT_TRUE(ns_.Veth("tvphy0"));
    ASSERT_TRUE(ns_.In("ip addr add 10.1.0.2/24 dev tvphy0"));
    ASSERT_TRUE(ns_.Veth("tvvpn0"));
    ASSERT_TRUE(ns_.In("ip link set tvvpn0 alias 'Some VPN adapter'"));
    ASSERT_TRUE(ns_.In("ip addr add 10.2.0.2/24 dev tvvpn0"));
    ASSERT_TRUE(ns_.Veth("tvdown0", false));
    ASSERT_TRUE(ns_.In("ip tuntap add dev tvtun0 mode tun"));
    ASSERT_TRUE(ns_.In("ip link set tvtun0 up"));
    ASSERT_TRUE(ns_.Veth("tvveth0"));
    ASSERT_TRUE(ns_.In("ip route add default via 10.1.0.1 dev tvphy0 metric 100"));
    ASSERT_TRUE(ns_.In("ip route add default via 10.2.0.1 dev tvvpn0 metric 50"));
    // Only tvphy0 is presented as hardware Ethernet; for other names the empty answer leaves the
    // system's classification in place. The hook outlives the fixture unless TearDown clears it,
    // and would then affect later tests.
    SetLinkClassOverrideForTesting([](std::string_view name) -> std::optional<LinkClass> {
      if (name == "tvphy0") return LinkClass{kIfTypeEthernet, true};
      return std::nullopt;
    });
  }
  void TearDown() override { SetLinkClassOverrideForTesting(nullptr); }

  NetnsFixture ns_;
};

// The pointer refers into the list, so the list must outlive it. Null means no adapter has that
// name.
const Adapter* Find(const std::vector<Adapter>& list, const std::string& name) {
  for (const auto& a : list) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

TEST_F(NetLayerNetns, AdaptersCarryKindStateAddressesAndGateways) {
  // An ASSERT that fails in here leaves just the lambda, not the test body around it.
  ASSERT_TRUE(ns_.Run([] {
    auto list = ListAdapters();
    ASSERT_TRUE(list.ok()) << list.error().Text();

    const Adapter* phy = Find(*list, "tvphy0");
    ASSERT_NE(phy, nullptr);
    EXPECT_EQ(phy->if_type, kIfTypeEthernet);
    EXPECT_TRUE(phy->hardware);
    EXPECT_TRUE(phy->up);
    ASSERT_EQ(phy->ipv4_addresses.size(), 1u);
    EXPECT_EQ(phy->ipv4_addresses[0].address, Ip("10.1.0.2"));
    EXPECT_EQ(phy->ipv4_addresses[0].prefix_len, 24);
    ASSERT_EQ(phy->ipv4_gateways.size(), 1u);
    EXPECT_EQ(phy->ipv4_gateways[0], Ip("10.1.0.1"));

    // Without the override every link of a test namespace is virtual.
    const Adapter* vpn = Find(*list, "tvvpn0");
    ASSERT_NE(vpn, nullptr);
    EXPECT_FALSE(vpn->hardware);
    EXPECT_EQ(vpn->description, "Some VPN adapter");
    const Adapter* veth = Find(*list, "tvveth0");
    ASSERT_NE(veth, nullptr);
    EXPECT_EQ(veth->if_type, kIfTypeEthernet);
    EXPECT_FALSE(veth->hardware);
    EXPECT_TRUE(veth->up);
    EXPECT_EQ(veth->description, "veth");

    const Adapter* down = Find(*list, "tvdown0");
    ASSERT_NE(down, nullptr);
    EXPECT_FALSE(down->up);

    // A tun device counts as a user-space tunnel; with no program attached it has
    // no carrier, so it is not up.
    const Adapter* tun = Find(*list, "tvtun0");
    ASSERT_NE(tun, nullptr);
    EXPECT_EQ(tun->if_type, kIfTypePropVirtual);
    EXPECT_FALSE(tun->up);

    const Adapter* lo = Find(*list, "lo");
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(lo->if_type, kIfTypeLoopback);

    // Looks the same links up by index, so the single-row query must agree with the listing,
    // including the overridden hardware flag.
    auto row = GetInterfaceRow(phy->index);
    ASSERT_TRUE(row.ok());
    EXPECT_TRUE(row->up);
    EXPECT_TRUE(row->hardware);
    auto down_row = GetInterfaceRow(down->index);
    ASSERT_TRUE(down_row.ok());
    EXPECT_FALSE(down_row->up);
    EXPECT_FALSE(GetInterfaceRow(999999).ok());
  }));
}

TEST_F(NetLayerNetns, HostRoutesAreAddedListedAndDeletedByIdentity) {
  ASSERT_TRUE(ns_.Run([] {
    auto list = ListAdapters();
    ASSERT_TRUE(list.ok());
    uint32_t phy = Find(*list, "tvphy0")->index;
    uint32_t vpn = Find(*list, "tvvpn0")->index;

    Ipv4Route r;
    r.destination = Ip("203.0.113.7");
    r.prefix_len = 32;
    r.interface_index = phy;
    r.has_gateway = true;
    r.gateway = Ip("10.1.0.1");
    r.metric = 5526102;
    r.protocol = kRouteProtocolStatic;
    ASSERT_FALSE(AddIpv4Route(r));
    // The same row again: destination, prefix and metric already exist, so the kernel refuses it.
    EXPECT_EQ(SysErrorCode(AddIpv4Route(r)), EEXIST);

    auto routes = ListIpv4Routes();
    ASSERT_TRUE(routes.ok());
    int found = 0;
    int defaults = 0;
    for (const auto& x : *routes) {
      if (x.destination == r.destination && x.prefix_len == 32) {
        ++found;
        EXPECT_EQ(x.interface_index, phy);
        EXPECT_TRUE(x.has_gateway);
        EXPECT_EQ(x.gateway, r.gateway);
        EXPECT_EQ(x.metric, r.metric);
        EXPECT_EQ(x.protocol, kRouteProtocolStatic);
      }
      if (x.prefix_len == 0) {
        ++defaults;
        // Ties each default route to the metric SetUp gave it: 50 through tvvpn0 and 100 through
        // tvphy0. The count of 2 below shows that neither is missing or listed twice.
        EXPECT_EQ(x.metric, x.interface_index == vpn ? 50u : 100u);
      }
    }
    EXPECT_EQ(found, 1);
    EXPECT_EQ(defaults, 2);

    // A delete names the whole identity: another interface or metric misses.
    Ipv4Route other = r;
    // The gateway changes along with the interface, so this describes a plausible route through
    // tvvpn0 that simply does not exist.
    other.interface_index = vpn;
    other.gateway = Ip("10.2.0.1");
    EXPECT_EQ(SysErrorCode(DeleteIpv4Route(other)), ESRCH);
    // Starts from r again so that the metric is the single difference.
    other = r;
    other.metric = 7;
    EXPECT_EQ(SysErrorCode(DeleteIpv4Route(other)), ESRCH);
    // Succeeding here also proves that the two missed deletes left the route in place; the repeat
    // then finds nothing.
    ASSERT_FALSE(DeleteIpv4Route(r));
    EXPECT_EQ(SysErrorCode(DeleteIpv4Route(r)), ESRCH);

    // On-link rows have no gateway.
    Ipv4Route onlink = r;
    // Reuses the destination, prefix and metric of r, which works because r has been deleted;
    // otherwise the add would fail with EEXIST.
    onlink.has_gateway = false;
    onlink.gateway = 0;
    ASSERT_FALSE(AddIpv4Route(onlink));
    routes = ListIpv4Routes();
    ASSERT_TRUE(routes.ok());
    bool seen = false;
    for (const auto& x : *routes) {
      if (x.destination == r.destination && x.prefix_len == 32) {
        seen = true;
        EXPECT_FALSE(x.has_gateway);
      }
    }
    EXPECT_TRUE(seen);
    ASSERT_FALSE(DeleteIpv4Route(onlink));
  }));
}

TEST_F(NetLayerNetns, MultipathRoutesListOneEntryPerNextHop) {
  // One kernel route with two next hops, one through each addressed link. The listing must split
  // it into two entries with the same destination.
  ASSERT_TRUE(
      ns_.In("ip route add 198.51.100.0/24 nexthop via 10.1.0.1 dev tvphy0 nexthop via 10.2.0.1 dev tvvpn0"));
  ASSERT_TRUE(ns_.Run([] {
    auto routes = ListIpv4Routes();
    ASSERT_TRUE(routes.ok());
    std::vector<uint32_t> gateways;
    for (const auto& x : *routes) {
      if (x.destination == Ip("198.51.100.0") && x.prefix_len == 24) {
        EXPECT_TRUE(x.has_gateway);
        EXPECT_NE(x.interface_index, 0u);
        gateways.push_back(x.gateway);
      }
    }
    // Sorted so that the comparison does not depend on the order in which next hops are listed.
    std::sort(gateways.begin(), gateways.end());
    EXPECT_EQ(gateways, (std::vector<uint32_t>{Ip("10.1.0.1"), Ip("10.2.0.1")}));
  }));
}

TEST_F(NetLayerNetns, ResolverAnswersFromTheHostsFile) {
  ASSERT_TRUE(ns_.Run([] {
    auto local = ResolveIpv4("localhost", std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(local.ok()) << local.error().Text();
    ASSERT_FALSE(local->empty());
    EXPECT_EQ((*local)[0] >> 24, 127u);
  }));
}

}  // namespace
}  // namespace tarvo::platform
