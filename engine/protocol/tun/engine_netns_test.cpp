// A whole engine from a JSON profile, its "tun" inbound's adapter in a
// namespace of the test's own, echoes from the system's ping through it. The
// direct outbound's sockets follow the namespace's routes unless its profile
// binds them: an echo whose route leads back into the adapter would come out
// of it again, be forwarded again, and so on for ever.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/instance/testing/running_engine.h"
#include "engine/testing/base.h"
#include "platform/testing/netns_fixture.h"

namespace corvane::tun {
namespace {

using tarvo::platform::testing::NetnsFixture;

constexpr const char* kAdapter = "tvloop0";
constexpr const char* kServer = "192.0.2.10";

bool HavePing() { return testing::Run("command -v ping >/dev/null 2>&1").first == 0; }

enum class Probe { kPing, kTcp, kUdp };

struct Case {
  const char* name;
  Probe probe;
  bool auto_route;
  const char* bind_interface;  // of the direct outbound, or none
  const char* target;
  int replies;  // of the two echoes; for TCP and UDP, whether the server answers
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TunEngineEchoNetns : public ::testing::TestWithParam<Case> {};

TEST_P(TunEngineEchoNetns, EchoesEndAndTheAdapterCarriesFewPackets) {
  if (!HavePing()) GTEST_SKIP() << "needs ping";
  NetnsFixture engine_ns, server_ns;
  if (!engine_ns.ok() || !server_ns.ok()) GTEST_SKIP() << "network namespaces unavailable";
  const Case& c = GetParam();
  // The underlay, and behind it a server that answers echoes.
  ASSERT_TRUE(engine_ns.VethTo(server_ns, "tvup0", "10.99.0.1/24", "10.99.0.2/24"));
  ASSERT_TRUE(server_ns.In(std::string("ip addr add ") + kServer + "/32 dev lo"));
  ASSERT_TRUE(engine_ns.In("ip route add default via 10.99.0.2"));

  nlohmann::json inbound = {{"type", "tun"},
                            {"tag", "tun-in"},
                            {"interface_name", kAdapter},
                            {"address", {"198.18.42.1/30"}},
                            {"auto_route", c.auto_route},
                            {"route_address", {"203.0.113.0/24", "192.0.2.0/24"}},
                            {"stack", "gvisor"},
                            {"mtu", 1500}};
  nlohmann::json direct = {{"type", "direct"}, {"tag", "direct"}};
  if (c.bind_interface != nullptr) direct["bind_interface"] = c.bind_interface;
  nlohmann::json profile = {{"log", {{"level", "warn"}}},
                            {"inbounds", {inbound}},
                            {"outbounds", {direct}},
                            {"route", {{"final", "direct"}}}};
  // Its threads, and so its sockets, in the engine's namespace.
  std::unique_ptr<testing::RunningEngine> engine;
  ASSERT_TRUE(engine_ns.Run([&] { engine = std::make_unique<testing::RunningEngine>(profile.dump()); }));
  ASSERT_EQ(engine->failure(), "");

  auto counter = [&](const std::string& name) {
    return std::stoull(
        engine_ns.Output(std::string("cat /sys/class/net/") + kAdapter + "/statistics/" + name));
  };
  const uint64_t in0 = counter("tx_packets"), out0 = counter("rx_packets");
  // Two echoes, each waited for a second at most; `timeout` ends a probe
  // that does not end by itself. TCP: one connection attempt, answered by a
  // reset where a server sees it; UDP: two datagrams from one socket.
  const std::string in_ns = "ip netns exec " + engine_ns.name() + " timeout 10 ";
  const std::string target = c.target;
  std::string command;
  switch (c.probe) {
    case Probe::kPing:
      command = in_ns + "ping -n -c 2 -i 0.2 -W 1 " + target + " 2>&1";
      break;
    case Probe::kTcp:
      command = in_ns + "curl -sS --max-time 3 http://" + target + ":9/ 2>&1";
      break;
    case Probe::kUdp:
      command = "printf 'one\\ntwo\\n' | " + in_ns + "socat -T 1 - UDP4:" + target + ":9 2>&1; sleep 1";
      break;
  }
  auto [code, output] = testing::Run(command);
  EXPECT_NE(code, 124) << output;
  if (c.probe == Probe::kPing) {
    EXPECT_NE(output.find(std::to_string(c.replies) + " received"), std::string::npos) << output;
  } else if (c.probe == Probe::kTcp && c.replies > 0) {
    // The adapter takes the connection in; the server's refusal comes back
    // as its reset.
    EXPECT_NE(output.find("reset by peer"), std::string::npos) << output;
  }
  // "tx" is towards the engine: the two echoes and what else the system
  // sends a new link (IPv6 chatter); "rx" from it: their replies. A loop
  // carries tens of thousands a second.
  EXPECT_LE(counter("tx_packets") - in0, 30u);
  EXPECT_LE(counter("rx_packets") - out0, 30u);
  engine.reset();
}

const Case kCases[] = {
    // The peer of the adapter's /30: the system's own route for the prefix
    // leads into the adapter, with or without automatic routes.
    {"PeerWithAutoRoute", Probe::kPing, true, nullptr, "198.18.42.2", 0},
    {"PeerWithoutAutoRoute", Probe::kPing, false, nullptr, "198.18.42.2", 0},
    // An address routed through the adapter, and the outbound bound nowhere.
    {"RoutedAddressUnbound", Probe::kPing, true, nullptr, "203.0.113.5", 0},
    {"TcpToRoutedAddressUnbound", Probe::kTcp, true, nullptr, "203.0.113.5", 0},
    {"TcpToRoutedAddressUnboundWithoutAutoRoute", Probe::kTcp, false, nullptr, "203.0.113.5", 0},
    {"UdpToRoutedAddressUnbound", Probe::kUdp, true, nullptr, "203.0.113.5", 0},
    {"UdpToRoutedAddressUnboundWithoutAutoRoute", Probe::kUdp, false, nullptr, "203.0.113.5", 0},
    // The same routes with the outbound bound to the underlay: forwarded, and
    // answered by the server.
    {"RoutedAddressBoundToTheUnderlay", Probe::kPing, true, "tvup0", kServer, 2},
    {"TcpToRoutedAddressBoundToTheUnderlay", Probe::kTcp, true, "tvup0", kServer, 1},
};

INSTANTIATE_TEST_SUITE_P(Profiles, TunEngineEchoNetns, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::tun
