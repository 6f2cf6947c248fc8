// The underlay choice, the route-table layer, the lease and the relay-port probe
// against the kernel, inside a namespace each test makes for itself. The test
// links are veth pairs; the platform's classifier hook makes the ones named
// tvphy* count as hardware Ethernet and tvtun* and corvane_tun as tunnels.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/route_lease.h"
#include "agent/route_table.h"
#include "agent/testing/runner.h"
#include "agent/underlay.h"
#include "agent/vantrell_diagnostics.h"
#include "base/sys_error.h"
#include "platform/file_lock.h"
#include "platform/net.h"
#include "platform/testing/netns_fixture.h"

namespace tarvo::agent {
namespace {

using platform::testing::NetnsFixture;

using testing::Ip;
std::string S(uint32_t a) { return platform::Ipv4ToString(a); }

// Delegates to the system table and records the order of changes.
class LoggingTable : public ProxyTransportRouteTable {
 public:
  corvane::Error Add(const ProxyTransportHostRoute& r) override {
    log.push_back("add " + S(r.destination));
    return sys.Add(r);
  }
  corvane::Error Delete(const ProxyTransportHostRoute& r) override {
    log.push_back("delete " + S(r.destination));
    return sys.Delete(r);
  }
  corvane::Result<std::vector<ProxyTransportHostRoute>> List() override { return sys.List(); }
  corvane::Error Refresh(const ProxyTransportHostRoute& r, uint32_t lifetime) override {
    return sys.Refresh(r, lifetime);
  }
  SystemProxyTransportRouteTable sys;
  std::vector<std::string> log;
};

class AgentNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.ok()) GTEST_SKIP() << "network namespaces unavailable";
    platform::SetLinkClassOverrideForTesting([](std::string_view name) -> std::optional<platform::LinkClass> {
      if (name.substr(0, 5) == "tvphy") return platform::LinkClass{platform::kIfTypeEthernet, true};
      if (name == "corvane_tun" || name.substr(0, 5) == "tvtun") {
        return platform::LinkClass{platform::kIfTypePropVirtual, false};
      }
      return std::nullopt;
    });
    char tmpl[] = "/tmp/tarvo-agent-ns-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    platform::SetLinkClassOverrideForTesting(nullptr);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // A link with address 10.<net>.0.2/24 and, when metric >= 0, a default route
  // via 10.<net>.0.1.
  void Link(const std::string& name, int net, int metric) {
    ASSERT_TRUE(ns_.Veth(name));
    std::string prefix = "10." + std::to_string(net) + ".0.";
    ASSERT_TRUE(ns_.In("ip addr add " + prefix + "2/24 dev " + name));
    if (metric >= 0) {
      ASSERT_TRUE(ns_.In("ip route add default via " + prefix + "1 dev " + name + " metric " +
                         std::to_string(metric)));
    }
  }
  uint32_t Index(const std::string& name) {
    uint32_t index = 0;
    ns_.Run([&] {
      auto list = platform::ListAdapters();
      if (!list.ok()) return;
      for (const auto& a : *list) {
        if (a.name == name) index = a.index;
      }
    });
    return index;
  }

  NetnsFixture ns_;
  std::string dir_;
};

TEST_F(AgentNetns, UnderlayFollowsTheDefaultRoutes) {
  Link("tvphy0", 1, 100);
  corvane::Result<std::string> proxy = std::string("unset"), tunnel = std::string("unset");
  auto ask = [&] {
    ASSERT_TRUE(ns_.Run([&] {
      proxy = PreferredPhysicalProxyUnderlay();
      tunnel = DiscoverPhysicalDefaultInterface();
    }));
  };
  // The physical link holds the default route: follow the system route.
  ask();
  ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
  EXPECT_EQ(*proxy, "");
  EXPECT_EQ(*tunnel, "tvphy0");

  // A tunnel link takes the default route with a lower metric.
  Link("tvtun0", 2, 50);
  ask();
  EXPECT_EQ(*proxy, "tvphy0");
  EXPECT_EQ(*tunnel, "tvphy0");

  // A second physical link with a lower metric wins.
  Link("tvphy1", 3, 70);
  ask();
  EXPECT_EQ(*proxy, "tvphy1");
  EXPECT_EQ(*tunnel, "tvphy1");

  // With the physical routes gone, nothing physical is left.
  ASSERT_TRUE(ns_.In("ip route del default via 10.1.0.1 dev tvphy0"));
  ASSERT_TRUE(ns_.In("ip route del default via 10.3.0.1 dev tvphy1"));
  ask();
  ASSERT_FALSE(proxy.ok());
  EXPECT_EQ(
      proxy.error().Text(),
      "an active VPN/TUN adapter requires a physical underlay, but no active physical Ethernet/Wi-Fi default "
      "route is available");
  EXPECT_EQ(tunnel.error().Text(), "no active physical Ethernet/Wi-Fi adapter has an IPv4 default route");
}

TEST_F(AgentNetns, EngineTunnelLinkForcesThePhysicalUnderlay) {
  Link("tvphy0", 1, 100);
  Link("corvane_tun", 2, -1);  // up, holding no default route
  corvane::Result<std::string> proxy = std::string("unset");
  ASSERT_TRUE(ns_.Run([&] { proxy = PreferredPhysicalProxyUnderlay(); }));
  ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
  EXPECT_EQ(*proxy, "tvphy0");
}

TEST_F(AgentNetns, HostRoutesInstalledRefreshedAndRemovedNewestFirst) {
  Link("tvphy0", 1, 100);
  Link("tvvpn0", 2, 50);
  uint32_t phy = Index("tvphy0");
  ASSERT_NE(phy, 0u);
  ASSERT_TRUE(ns_.Run([&] {
    auto table = std::make_shared<LoggingTable>();
    auto got = EnsureProxyTransportHostRoutes(
        table, {Ip("203.0.113.7"), Ip("198.51.100.4"), Ip("203.0.113.1")}, phy, Ip("10.1.0.1"));
    ASSERT_FALSE(got.error) << got.error.Text();
    ASSERT_NE(got.lease, nullptr);
    EXPECT_EQ(table->log,
              (std::vector<std::string>{"add 198.51.100.4", "add 203.0.113.1", "add 203.0.113.7"}));

    // Each route is in the table exactly once, with the agent's identity.
    auto rows = table->List();
    ASSERT_TRUE(rows.ok());
    for (const auto& owned : got.lease->Owned()) {
      int same = 0;
      for (const auto& r : *rows) same += SameRouteIdentity(r, owned) ? 1 : 0;
      EXPECT_EQ(same, 1) << S(owned.destination);
      EXPECT_EQ(owned.metric, kProxyTransportRouteMetric);
    }
    EXPECT_FALSE(got.lease->RefreshOwned());

    // Someone else's row for an owned address contests the lease.
    ASSERT_TRUE(ns_.In("ip route add 203.0.113.1/32 via 10.2.0.1 dev tvvpn0 metric 10"));
    EXPECT_EQ(got.lease->RefreshOwned().Text(),
              "Tarvo /32 route lease for 203.0.113.1 is missing or contested");

    // An owned route removed by someone else is simply gone for Close.
    ASSERT_TRUE(ns_.In("ip route del 203.0.113.7/32 via 10.1.0.1 dev tvphy0 metric 5526102"));
    table->log.clear();
    ASSERT_FALSE(got.lease->Close());
    EXPECT_EQ(table->log, (std::vector<std::string>{"delete 203.0.113.1", "delete 198.51.100.4"}));
    rows = table->List();
    ASSERT_TRUE(rows.ok());
    for (const auto& r : *rows) {
      EXPECT_NE(r.metric, kProxyTransportRouteMetric) << S(r.destination);
    }
    // The foreign row stays.
    bool foreign = false;
    for (const auto& r : *rows) foreign = foreign || (r.destination == Ip("203.0.113.1") && r.metric == 10);
    EXPECT_TRUE(foreign);
  }));
}

TEST_F(AgentNetns, ConflictRollsBackAndAcceptedRowsAreLeftAlone) {
  Link("tvphy0", 1, 100);
  Link("tvvpn0", 2, 50);
  uint32_t phy = Index("tvphy0");
  // A row that already does the job (same interface and gateway) and one that conflicts.
  ASSERT_TRUE(ns_.In("ip route add 198.51.100.9/32 via 10.1.0.1 dev tvphy0 metric 3"));
  ASSERT_TRUE(ns_.In("ip route add 203.0.113.9/32 via 10.2.0.1 dev tvvpn0"));
  ASSERT_TRUE(ns_.Run([&] {
    auto table = std::make_shared<LoggingTable>();
    auto got = EnsureProxyTransportHostRoutes(
        table, {Ip("198.51.100.9"), Ip("203.0.113.2"), Ip("203.0.113.9"), Ip("203.0.113.20")}, phy,
        Ip("10.1.0.1"));
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error.Text(), "conflicting pre-existing /32 route for 203.0.113.9");
    EXPECT_EQ(got.lease, nullptr);
    EXPECT_EQ(table->log, (std::vector<std::string>{"add 203.0.113.2", "delete 203.0.113.2"}));
    auto rows = table->List();
    ASSERT_TRUE(rows.ok());
    int kept = 0;
    for (const auto& r : *rows) {
      EXPECT_NE(r.destination, Ip("203.0.113.2"));
      if (r.destination == Ip("198.51.100.9") || r.destination == Ip("203.0.113.9")) ++kept;
    }
    EXPECT_EQ(kept, 2);
  }));
}

TEST_F(AgentNetns, TableLayerRefusesMalformedRows) {
  Link("tvphy0", 1, 100);
  uint32_t phy = Index("tvphy0");
  ASSERT_TRUE(ns_.Run([&] {
    SystemProxyTransportRouteTable table;
    ProxyTransportHostRoute good;
    good.destination = Ip("203.0.113.7");
    good.interface_index = phy;
    good.next_hop = Ip("10.1.0.1");
    good.metric = kProxyTransportRouteMetric;
    good.protocol = kProxyTransportRouteProtocol;
    auto bad = good;
    bad.prefix_len = 31;
    EXPECT_EQ(table.Add(bad).Text(), "invalid IPv4 /32 route row");
    bad = good;
    bad.interface_index = 0;
    EXPECT_EQ(table.Delete(bad).Text(), "invalid IPv4 /32 route row");
    bad = good;
    bad.next_hop_ipv4 = false;
    EXPECT_EQ(table.Add(bad).Text(), "invalid IPv4 /32 route row");
    EXPECT_EQ(table.Refresh(good, 180).Text(), "owned Tarvo route was not found during lease refresh");
    ASSERT_FALSE(table.Add(good));
    EXPECT_FALSE(table.Refresh(good, 180));
    // A row that differs only in lifetimes is the same route.
    auto other_lifetimes = good;
    other_lifetimes.valid_lifetime = 5;
    EXPECT_FALSE(table.Refresh(other_lifetimes, 180));
    ASSERT_FALSE(table.Delete(good));
    EXPECT_TRUE(IsRouteNotFound(table.Delete(good)));
  }));
}

TEST_F(AgentNetns, SetUpSweepsRowsOfADeadAgentButNotOfALiveOne) {
  Link("tvphy0", 1, 100);
  Link("tvvpn0", 2, 50);
  // A row with the agent's metric and protocol, left by a run that died.
  ASSERT_TRUE(ns_.In("ip route add 198.51.100.50/32 via 10.1.0.1 dev tvphy0 metric 5526102 proto static"));
  // The same metric with another protocol is not the agent's.
  ASSERT_TRUE(ns_.In("ip route add 198.51.100.51/32 via 10.1.0.1 dev tvphy0 metric 5526102 proto boot"));
  const std::string profile =
      R"({"outbounds":[{"type":"hysteria2","tag":"game-transport","server":"203.0.113.7","server_port":443}]})";
  const std::string profile2 =
      R"({"outbounds":[{"type":"hysteria2","tag":"game-transport","server":"203.0.113.8","server_port":443}]})";
  ASSERT_TRUE(ns_.Run([&] {
    LeaseEnvironment env;
    env.lock_path = dir_ + "/routes.lock";
    auto first = InstallProxyTransportRouteLease(profile, "tvphy0", env);
    ASSERT_FALSE(first.error) << first.error.Text();
    ASSERT_NE(first.lease, nullptr);
    auto has = [](uint32_t dst) {
      auto rows = platform::ListIpv4Routes();
      bool found = false;
      for (const auto& r : *rows) found = found || (r.destination == dst && r.prefix_len == 32);
      return found;
    };
    EXPECT_FALSE(has(Ip("198.51.100.50")));
    EXPECT_TRUE(has(Ip("198.51.100.51")));
    EXPECT_TRUE(has(Ip("203.0.113.7")));

    // A second agent while the first lives must not take the first's routes.
    auto second = InstallProxyTransportRouteLease(profile2, "tvphy0", env);
    ASSERT_FALSE(second.error) << second.error.Text();
    EXPECT_TRUE(has(Ip("203.0.113.7")));
    EXPECT_TRUE(has(Ip("203.0.113.8")));
    EXPECT_FALSE(first.lease->RefreshOwned());

    ASSERT_FALSE(second.lease->Close());
    ASSERT_FALSE(first.lease->Close());
    EXPECT_FALSE(has(Ip("203.0.113.7")));
    EXPECT_FALSE(has(Ip("203.0.113.8")));
  }));
}

TEST_F(AgentNetns, LockHeldByAStrangerNeitherBlocksNorSweeps) {
  Link("tvphy0", 1, 100);
  Link("tvvpn0", 2, 50);
  ASSERT_TRUE(ns_.In("ip route add 198.51.100.50/32 via 10.1.0.1 dev tvphy0 metric 5526102 proto static"));
  const std::string profile =
      R"({"outbounds":[{"type":"hysteria2","tag":"game-transport","server":"203.0.113.7","server_port":443}]})";
  ASSERT_TRUE(ns_.Run([&] {
    auto stale_kept = [] {
      auto rows = platform::ListIpv4Routes();
      bool kept = false;
      for (const auto& r : *rows) kept = kept || r.destination == Ip("198.51.100.50");
      return kept;
    };
    LeaseEnvironment env;
    // A lock in a directory others may write to is not trusted: a stranger
    // could have made it there and hold it.
    ASSERT_EQ(::mkdir((dir_ + "/open").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((dir_ + "/open").c_str(), 01777), 0);
    env.lock_path = dir_ + "/open/routes.lock";
    auto open_dir = InstallProxyTransportRouteLease(profile, "tvphy0", env);
    ASSERT_FALSE(open_dir.error) << open_dir.error.Text();
    EXPECT_TRUE(stale_kept());
    ASSERT_FALSE(open_dir.lease->Close());

    // A missing lock directory is made private to its owner.
    env.lock_path = dir_ + "/private/routes.lock";
    auto stranger = platform::FileLock::Open(env.lock_path);
    EXPECT_FALSE(stranger.ok());
    auto made = InstallProxyTransportRouteLease(profile, "tvphy0", env);
    ASSERT_FALSE(made.error) << made.error.Text();
    ASSERT_FALSE(made.lease->Close());
    made.lease.reset();  // lets go of the lock
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(stale_kept()) << "the trusted lock lets the lease sweep";

    // A stranger holding the lock neither blocks nor lets the lease sweep.
    ASSERT_TRUE(ns_.In("ip route add 198.51.100.50/32 via 10.1.0.1 dev tvphy0 metric 5526102 proto static"));
    stranger = platform::FileLock::Open(env.lock_path);
    ASSERT_TRUE(stranger.ok());
    ASSERT_TRUE((*stranger)->TryExclusive());
    auto got = InstallProxyTransportRouteLease(profile, "tvphy0", env);
    ASSERT_FALSE(got.error) << got.error.Text();
    EXPECT_TRUE(stale_kept());
    ASSERT_FALSE(got.lease->Close());
  }));
}

TEST_F(AgentNetns, RelayPortProbe) {
  ASSERT_TRUE(ns_.Run([&] {
    // Free ports pass, and the probe leaves nothing bound behind.
    ASSERT_FALSE(ProbeVantrellRelayPorts(kVantrellRelayTcpPort, kVantrellRelayUdpPort));
    ASSERT_FALSE(ProbeVantrellRelayPorts(kVantrellRelayTcpPort, kVantrellRelayUdpPort));

    struct Case {
      int type;
      int port;
      std::string prefix;
    };
    const std::string in_use = SysError("bind", EADDRINUSE).Text();
    const Case cases[] = {
        {SOCK_STREAM, kVantrellRelayTcpPort,
         "VANTRELL_START_FAILED:relay_ports_busy; tcp4/34010: listen tcp4 0.0.0.0:34010: " + in_use},
        {SOCK_DGRAM, kVantrellRelayUdpPort,
         "VANTRELL_START_FAILED:relay_ports_busy; udp4/34011: listen udp4 0.0.0.0:34011: " + in_use},
    };
    for (const auto& c : cases) {
      int fd = socket(AF_INET, c.type, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(static_cast<uint16_t>(c.port));
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
      if (c.type == SOCK_STREAM) {
        ASSERT_EQ(listen(fd, 1), 0);
      }
      auto err = ProbeVantrellRelayPorts(kVantrellRelayTcpPort, kVantrellRelayUdpPort);
      close(fd);
      ASSERT_TRUE(err) << c.prefix;
      EXPECT_EQ(err.Text(), c.prefix);
    }
  }));
}

}  // namespace
}  // namespace tarvo::agent
