/*
 * Checks the adapter choice from both ends: the candidate builder runs on a fake set of system
 * tables, and the choosing functions run on candidates written by hand. FakeSystem hands its
 * tables over as an UnderlaySource, so the code under test takes the same path as with the real
 * tables. The case table asks the proxy and the tunnel question of the same candidates, since the
 * two answers differ on purpose when no pin is needed.
 */
#include "agent/underlay.h"

#include <gtest/gtest.h>

#include "agent/testing/runner.h"

namespace tarvo::agent {
namespace {

using platform::kIfTypeEthernet;
using platform::kIfTypePpp;
using platform::kIfTypePropVirtual;
using platform::kIfTypeWifi;

using testing::Ip;

// A system made of adapters and routes, for the candidate builder.
struct FakeSystem {
  std::vector<platform::Adapter> adapters;
  std::vector<platform::Ipv4Route> routes;
  // Indexes whose adapter is listed but whose row says the link is down, which lets a test make
  // the two tables disagree.
  std::vector<uint32_t> rows_down;
  // Indexes whose row cannot be read at all; this is checked before the adapter is looked up.
  std::vector<uint32_t> rows_unreadable;
  // A default-constructed error counts as no error, so a table fails only once a test has set its
  // error.
  corvane::Error adapters_error;
  corvane::Error routes_error;

  void Add(const std::string& name, uint32_t index, uint32_t type, bool hardware, uint32_t metric = 0,
           const std::string& description = "") {
    platform::Adapter a;
    a.name = name;
    a.description = description;
    a.index = index;
    a.if_type = type;
    a.hardware = hardware;
    a.up = true;
    a.ipv4_metric = metric;
    adapters.push_back(a);
  }
  // An empty gateway makes an on-link route. The prefix length is left at its default, which the
  // builder has to see as 0 for the route to count.
  void Default(uint32_t index, uint32_t metric, std::optional<uint32_t> gateway, bool v6 = false) {
    platform::Ipv4Route r;
    r.interface_index = index;
    r.metric = metric;
    r.has_gateway = gateway.has_value();
    r.gateway = gateway.value_or(0);
    r.ipv6_next_hop = v6;
    routes.push_back(r);
  }
  // The functions capture this object by pointer and read its tables when called. The fake must
  // therefore outlive the source, and later changes to it show up in a source already made.
  UnderlaySource Source() {
    return {[this]() -> corvane::Result<std::vector<platform::Adapter>> {
              if (adapters_error) return adapters_error;
              return adapters;
            },
            [this](uint32_t index) -> corvane::Result<platform::InterfaceRow> {
              for (auto i : rows_unreadable) {
                if (i == index) return corvane::Error::New("no row");
              }
              for (const auto& a : adapters) {
                if (a.index != index) continue;
                platform::InterfaceRow row{index, a.if_type, true, a.hardware};
                // One match in the list is enough to turn the row down; other indexes leave it as
                // it was.
                for (auto d : rows_down) row.up = row.up && d != index;
                return row;
              }
              return corvane::Error::New("no row");
            },
            [this]() -> corvane::Result<std::vector<platform::Ipv4Route>> {
              if (routes_error) return routes_error;
              return routes;
            }};
  }
};

TEST(InterfaceRouteCandidates, BuildsFactsOfDefaultRoutes) {
  // Interfaces 4 to 7 each fail one condition of the builder: not up in the list, down in the row,
  // no readable row, and an empty name. The others stay, and their routes cover the gateway rules.
  FakeSystem sys;
  sys.Add("eth", 3, kIfTypeEthernet, true, 25, "Intel");
  sys.Add("down", 4, kIfTypeEthernet, true);
  sys.adapters.back().up = false;
  sys.Add("rowdown", 5, kIfTypeEthernet, true);
  sys.rows_down.push_back(5);
  sys.Add("norow", 6, kIfTypeEthernet, true);
  sys.rows_unreadable.push_back(6);
  sys.Add("", 7, kIfTypeEthernet, true);
  sys.Add("multi", 8, kIfTypeWifi, true);
  sys.Add("onlink", 9, kIfTypePpp, false);
  sys.Add("v6", 10, kIfTypeEthernet, true);
  sys.Add("reset", 11, kIfTypeEthernet, true);

  sys.Default(3, 10, Ip("192.0.2.1"));
  sys.Default(3, 20, Ip("192.0.2.9"));  // higher metric: ignored for the gateway
  // Equal lowest metrics with different next hops are ambiguous; a higher one does not clear it.
  sys.Default(8, 5, Ip("192.0.2.1"));
  sys.Default(8, 5, Ip("192.0.2.2"));
  sys.Default(8, 9, Ip("192.0.2.1"));
  sys.Default(9, 1, std::nullopt);  // on-link: next hop 0.0.0.0
  sys.Default(10, 1, Ip("192.0.2.1"));
  sys.Default(10, 1, std::nullopt, true);  // same metric, IPv6 next hop
  sys.Default(11, 7, Ip("192.0.2.1"));
  sys.Default(11, 7, std::nullopt, true);
  sys.Default(11, 3, Ip("192.0.2.5"));  // lower metric resets
  sys.Default(77, 1, Ip("192.0.2.1"));  // interface without a candidate
  platform::Ipv4Route not_default;
  // A /8 route is passed over because of its prefix length, before its interface is looked up.
  not_default.prefix_len = 8;
  not_default.interface_index = 4;
  sys.routes.push_back(not_default);

  auto got = InterfaceRouteCandidates(sys.Source());
  ASSERT_TRUE(got.ok());
  std::map<std::string, PhysicalInterfaceCandidate> by_name;
  for (const auto& c : *got) by_name[c.name] = c;
  // The five are eth, multi, onlink, v6 and reset. Size and absence are checked before the lookups
  // below, because operator[] on a map would insert a name that is missing.
  EXPECT_EQ(by_name.size(), 5u);
  EXPECT_FALSE(by_name.count("down") || by_name.count("rowdown") || by_name.count("norow") ||
               by_name.count(""));

  const auto& eth = by_name["eth"];
  EXPECT_TRUE(eth.operational && eth.hardware && eth.has_default_route);
  // The route metric is the 10 of the better route, not the 20 of the second one, and the
  // adapter's own 25 is kept apart from it.
  EXPECT_EQ(eth.route_metric, 10u);
  EXPECT_EQ(eth.interface_metric, 25u);
  EXPECT_EQ(eth.default_gateway, Ip("192.0.2.1"));
  EXPECT_FALSE(eth.ambiguous_gateway);
  EXPECT_EQ(eth.description, "Intel");

  EXPECT_TRUE(by_name["multi"].ambiguous_gateway);
  // The gateway is present and holds 0, which is not the same as an empty one: on-link is a known
  // next hop, so it is not ambiguous.
  EXPECT_EQ(by_name["onlink"].default_gateway, 0u);
  EXPECT_FALSE(by_name["onlink"].ambiguous_gateway);
  // The IPv4 gateway came first, but an equal route without one is enough to make it ambiguous.
  EXPECT_TRUE(by_name["v6"].ambiguous_gateway);
  // The two routes at metric 7 had made it ambiguous; the later one at 3 starts afresh.
  EXPECT_FALSE(by_name["reset"].ambiguous_gateway);
  EXPECT_EQ(by_name["reset"].default_gateway, Ip("192.0.2.5"));
  EXPECT_EQ(by_name["reset"].route_metric, 3u);
}

TEST(InterfaceRouteCandidates, WrapsTableErrors) {
  FakeSystem sys;
  sys.adapters_error = corvane::Error::New("boom");
  EXPECT_EQ(InterfaceRouteCandidates(sys.Source()).error().Text(), "enumerate IPv4 adapters: boom");
  // The first error has to be cleared, because adapters are read before routes and would hide the
  // route error.
  sys.adapters_error = {};
  sys.routes_error = corvane::Error::New("bang");
  EXPECT_EQ(InterfaceRouteCandidates(sys.Source()).error().Text(), "read IPv4 route table: bang");
  // The discovery passes the builder's error on unchanged, so the text carries one prefix and not
  // two.
  EXPECT_EQ(DiscoverPhysicalDefaultInterface(sys.Source()).error().Text(), "read IPv4 route table: bang");
}

// Builds a candidate as the joining step would leave it. It is operational already, and the
// gateway fields keep their defaults because the choosing functions do not read them.
PhysicalInterfaceCandidate C(const std::string& name, uint32_t index, uint32_t type, bool hardware,
                             bool has_default, uint32_t route_metric, uint32_t if_metric,
                             const std::string& description = "") {
  PhysicalInterfaceCandidate c;
  c.name = name;
  c.description = description;
  c.index = index;
  c.if_type = type;
  c.operational = true;
  c.hardware = hardware;
  c.has_default_route = has_default;
  c.route_metric = route_metric;
  c.interface_metric = if_metric;
  return c;
}

// Compared with the whole error text, so a change of wording in the code has to be made here too.
constexpr const char* kNeedsUnderlay =
    "an active VPN/TUN adapter requires a physical underlay, but no active physical Ethernet/Wi-Fi default "
    "route is "
    "available";
constexpr const char* kNoPhysical = "no active physical Ethernet/Wi-Fi adapter has an IPv4 default route";

TEST(Underlay, ProxyAndTunnelAnswers) {
  struct Case {
    const char* why;
    std::vector<PhysicalInterfaceCandidate> candidates;
    std::string proxy;  // answer, or the error text when proxy_error
    bool proxy_error;
    std::string tunnel;  // answer, or the error text
    bool tunnel_error;
  };
  // In the tie case both Ethernet adapters add up to 15, from 10 + 5 and 5 + 10, so index 4 wins
  // over 9. The PPP adapter at 0 is there to beat them: without it the proxy answer would be empty
  // and the tie would show in the tunnel answer alone.
  const Case cases[] = {
      {"no default route anywhere",
       {C("eth", 2, kIfTypeEthernet, true, false, 0, 0)},
       "",
       false,
       kNoPhysical,
       true},
      {"only route over hardware Wi-Fi",
       {C("wlan", 3, kIfTypeWifi, true, true, 0, 10)},
       "",
       false,
       "wlan",
       false},
      {"VPN holds the route over Ethernet",
       {C("eth", 2, kIfTypeEthernet, true, true, 100, 0), C("wg", 5, kIfTypePropVirtual, false, true, 0, 5)},
       "eth",
       false,
       "eth",
       false},
      {"VPN without a physical default route",
       {C("eth", 2, kIfTypeEthernet, true, false, 0, 0), C("wg", 5, kIfTypePropVirtual, false, true, 0, 5)},
       kNeedsUnderlay,
       true,
       kNoPhysical,
       true},
      {"virtual Ethernet holds the route",
       {C("eth", 2, kIfTypeEthernet, true, true, 100, 0), C("veth", 4, kIfTypeEthernet, false, true, 1, 0)},
       "eth",
       false,
       "eth",
       false},
      {"engine tunnel by name forces an underlay",
       {C("eth", 2, kIfTypeEthernet, true, true, 0, 0),
        C("  CORVANE_TUN ", 6, kIfTypePropVirtual, false, false, 0, 0)},
       "eth",
       false,
       "eth",
       false},
      {"engine tunnel by description",
       {C("eth", 2, kIfTypeEthernet, true, true, 0, 0),
        C("tun9", 6, kIfTypePropVirtual, false, false, 0, 0, "My Corvane-TUN adapter")},
       "eth",
       false,
       "eth",
       false},
      {"type 53 without marker is no engine tunnel",
       {C("eth", 2, kIfTypeEthernet, true, true, 0, 0),
        C("tun9", 6, kIfTypePropVirtual, false, false, 0, 0, "other")},
       "",
       false,
       "eth",
       false},
      {"engine marker on another type does not count",
       {C("eth", 2, kIfTypeEthernet, true, true, 0, 0), C("corvane_tun", 6, kIfTypePpp, false, false, 0, 0)},
       "",
       false,
       "eth",
       false},
      {"equal effective metrics: lower index",
       {C("eth9", 9, kIfTypeEthernet, true, true, 10, 5), C("eth4", 4, kIfTypeEthernet, true, true, 5, 10),
        C("vpn", 1, kIfTypePpp, false, true, 0, 0)},
       "eth4",
       false,
       "eth4",
       false},
      {"interface metrics decide",
       {C("a", 9, kIfTypeEthernet, true, true, 0, 25), C("b", 4, kIfTypeWifi, true, true, 0, 35),
        C("vpn", 1, kIfTypePpp, false, true, 0, 0)},
       "a",
       false,
       "a",
       false},
      {"metrics add without wrapping",
       {C("big", 2, kIfTypeEthernet, true, true, 4294967295u, 10),
        C("small", 3, kIfTypeEthernet, true, true, 5, 0), C("vpn", 1, kIfTypePpp, false, true, 0, 0)},
       "small",
       false,
       "small",
       false},
      {"Ethernet type without the hardware flag is not physical",
       {C("eth", 2, kIfTypeEthernet, false, true, 0, 0)},
       kNeedsUnderlay,
       true,
       kNoPhysical,
       true},
  };
  for (const auto& c : cases) {
    auto proxy = PreferredPhysicalProxyUnderlayFromCandidates(c.candidates);
    // An ASSERT that fails leaves the whole test, so later cases do not run; a failed EXPECT lets
    // them go on. The case's reason is printed in both.
    if (c.proxy_error) {
      ASSERT_FALSE(proxy.ok()) << c.why;
      EXPECT_EQ(proxy.error().Text(), c.proxy) << c.why;
    } else {
      ASSERT_TRUE(proxy.ok()) << c.why << ": " << proxy.error().Text();
      EXPECT_EQ(*proxy, c.proxy) << c.why;
    }
    // The tunnel answer is taken from the choosing function itself, which has no error text; the
    // next test compares the text through the discovery function.
    auto chosen = ChoosePhysicalDefaultInterface(c.candidates);
    if (c.tunnel_error) {
      EXPECT_FALSE(chosen.has_value()) << c.why;
    } else {
      ASSERT_TRUE(chosen.has_value()) << c.why;
      EXPECT_EQ(chosen->name, c.tunnel) << c.why;
    }
  }
}

TEST(Underlay, AnswersFromTheSystemTables) {
  FakeSystem sys;
  // With empty tables nothing holds a default route: the proxy follows the system, while the
  // tunnel has no adapter to bind to and fails.
  EXPECT_EQ(*PreferredPhysicalProxyUnderlay(sys.Source()), "");
  EXPECT_EQ(DiscoverPhysicalDefaultInterface(sys.Source()).error().Text(), kNoPhysical);
  sys.Add("eth", 2, kIfTypeEthernet, true);
  sys.Add("wg", 3, kIfTypePropVirtual, false);
  sys.Default(2, 100, Ip("192.0.2.1"));
  // At metric 0 the virtual adapter beats Ethernet at 100, so the proxy answer has to name the
  // physical one.
  sys.Default(3, 0, std::nullopt);
  EXPECT_EQ(*PreferredPhysicalProxyUnderlay(sys.Source()), "eth");
  EXPECT_EQ(*DiscoverPhysicalDefaultInterface(sys.Source()), "eth");
}

}  // namespace
}  // namespace tarvo::agent
