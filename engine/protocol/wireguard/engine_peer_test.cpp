// A whole engine from a JSON profile with a "wireguard" endpoint on a system
// adapter, wireguard-go as its peer in another namespace behind a veth
// link, and curl and a SOCKS5 UDP association through the engine's mixed
// inbound to an HTTP server and a UDP echo at the peer's tunnel address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/base64.h"
#include "base/testing/process.h"
#include "base/testing/temp_dir.h"
#include "engine/instance/testing/running_engine.h"
#include "engine/testing/socks5_association.h"
#include "platform/testing/dbus_fixture.h"
#include "platform/testing/netns_fixture.h"
#include "wireguard/crypto.h"

namespace corvane::wireguard {
namespace {

using tarvo::platform::testing::NetnsFixture;
namespace wg = tarvo::wireguard;
namespace tt = tarvo::testing;

std::string B64(const wg::Key& k) { return tarvo::Base64Encode(std::string(k.begin(), k.end())); }

// The peer by address, or by a name that dnsmasq on the peer's side answers
// and that the endpoint looks up in "post-start"; the messages through a bind
// of the endpoint's own or through a detour outbound (a bind connected to
// the one peer, which then learns our address from our messages).
struct Case {
  const char* name;
  bool by_name;
  bool detour;
};

class WireGuardEngine : public ::testing::TestWithParam<Case> {};

TEST_P(WireGuardEngine, TcpAndUdpThroughTheEndpointToThePeer) {
  const bool by_name = GetParam().by_name;
  const bool detour = GetParam().detour;
  NetnsFixture ours, theirs;
  ASSERT_TRUE(ours.ok() && theirs.ok());
  ASSERT_TRUE(ours.VethTo(theirs, "wge0", "192.168.89.1/24", "192.168.89.2/24"));
  const std::string suffix = std::to_string(getpid() % 100000);
  tt::TempDir dir;
  wg::Key our_key = wg::GeneratePrivateKey();
  wg::Key their_key = wg::GeneratePrivateKey();
  wg::Key psk = wg::GeneratePrivateKey();

  const std::string link = "wgq" + suffix;
  tt::PeerProcess go({"ip", "netns", "exec", theirs.name(), "wireguard-go", "-f", link}, dir.path / "go.log");
  for (int i = 0; i < 200 && !std::filesystem::exists("/var/run/wireguard/" + link + ".sock"); ++i)
    usleep(20000);
  std::ofstream(dir.path / "key") << B64(their_key) << "\n";
  std::ofstream(dir.path / "psk") << B64(psk) << "\n";
  ASSERT_TRUE(theirs.In("wg set " + link + " private-key " + (dir.path / "key").string() +
                        " listen-port 51820 peer " + B64(wg::PublicKey(our_key)) + " preshared-key " +
                        (dir.path / "psk").string() +
                        " allowed-ips 10.89.0.1/32 endpoint 192.168.89.1:51821"));
  ASSERT_TRUE(theirs.In("ip addr add 10.89.0.2/24 dev " + link));
  ASSERT_TRUE(theirs.In("ip link set " + link + " up"));

  std::string blob(256 * 1024, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7 + (i >> 10));
  std::filesystem::create_directory(dir.path / "www");
  std::ofstream(dir.path / "www" / "blob", std::ios::binary) << blob;
  tt::PeerProcess server({"ip", "netns", "exec", theirs.name(), "python3", "-m", "http.server", "--bind",
                          "10.89.0.2", "--directory", (dir.path / "www").string(), "8080"},
                         dir.path / "http.log");

  std::unique_ptr<tt::PeerProcess> dns;
  if (by_name) {
    dns = std::make_unique<tt::PeerProcess>(
        std::vector<std::string>{"ip", "netns", "exec", theirs.name(), "dnsmasq", "-k", "--no-resolv",
                                 "--no-hosts", "--bind-interfaces", "--listen-address=192.168.89.2",
                                 "--address=/wg.test/192.168.89.2", "--address=/echo.test/10.89.0.2",
                                 "--pid-file=" + (dir.path / "dnsmasq.pid").string()},
        dir.path / "dnsmasq.log");
    for (int i = 0; i < 300 && theirs.Output("ss -lunH 'sport = :53'").empty(); ++i) usleep(20000);
  }

  nlohmann::json endpoint = {{"type", "wireguard"},
                             {"tag", "wg"},
                             {"system", true},
                             {"name", "wge" + suffix},
                             {"address", {"10.89.0.1/24"}},
                             {"private_key", B64(our_key)},
                             {"peers",
                              {{{"address", by_name ? "wg.test" : "192.168.89.2"},
                                {"port", 51820},
                                {"public_key", B64(wg::PublicKey(their_key))},
                                {"pre_shared_key", B64(psk)},
                                {"allowed_ips", {"10.89.0.0/24"}}}}}};
  if (detour) {
    endpoint["detour"] = "direct";
  } else {
    endpoint["listen_port"] = 51821;
  }
  nlohmann::json profile = {
      {"log", {{"level", "warn"}}},
      {"inbounds",
       {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 18089}}}},
      {"outbounds",
       {{{"type", "direct"}, {"tag", "direct"}, {"bind_interface", "wge0"}},
        {{"type", "block"}, {"tag", "block"}}}},
      {"endpoints", {endpoint}},
      // Only what the endpoint's peers hold (and the test's names) goes
      // through it; the rest is refused.
      {"route",
       {{"rules",
         {{{"preferred_by", "wg"}, {"outbound", "wg"}}, {{"domain_suffix", "test"}, {"outbound", "wg"}}}},
        {"final", "block"}}}};
  if (by_name)
    profile["dns"] = {{"servers", {{{"type", "udp"}, {"tag", "peer-dns"}, {"server", "192.168.89.2"}}}}};
  std::unique_ptr<testing::RunningEngine> engine;
  ASSERT_TRUE(ours.Run([&] { engine = std::make_unique<testing::RunningEngine>(profile.dump()); }));
  ASSERT_EQ(engine->failure(), "");

  // The server is ready when its port listens in its namespace.
  for (int i = 0; i < 300 && theirs.Output("ss -ltnH 'sport = :8080'").empty(); ++i) usleep(20000);
  ASSERT_TRUE(ours.In("curl -sf --max-time 20 -x http://127.0.0.1:18089 -o " + (dir.path / "got").string() +
                      " http://10.89.0.2:8080/blob"));
  std::ifstream in(dir.path / "got", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == blob) << got.size();
  auto handshakes = theirs.Output("wg show " + link + " latest-handshakes");
  EXPECT_EQ(handshakes.find("\t0\n"), std::string::npos) << handshakes;
  // UDP through a SOCKS5 association of the mixed inbound to an echo server
  // at the peer's tunnel address, and the answer back.
  tt::PeerProcess echo(
      {"ip", "netns", "exec", theirs.name(), "socat", "UDP4-RECVFROM:9000,bind=10.89.0.2,fork", "EXEC:cat"},
      dir.path / "echo.log");
  for (int i = 0; i < 300 && theirs.Output("ss -lunH 'sport = :9000'").empty(); ++i) usleep(20000);
  std::string answer;
  testing::Socks5Association::Bytes named_reply;
  ASSERT_TRUE(ours.Run([&] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket control(io);
    boost::system::error_code ec;
    control.connect({boost::asio::ip::make_address("127.0.0.1"), 18089}, ec);
    if (ec) return;
    testing::Socks5Association association(io, std::move(control));
    if (association.Open().empty()) return;
    testing::Socks5Association::Bytes datagram{0, 0, 0, 1, 10, 89, 0, 2, 9000 >> 8, 9000 & 255};
    for (char c : std::string("through the tunnel")) datagram.push_back(static_cast<uint8_t>(c));
    association.Send(datagram);
    auto reply = association.Receive(5000);
    if (reply.size() > 10) answer.assign(reply.begin() + 10, reply.end());
    if (!by_name) return;
    // To a name: the endpoint looks it up, and the answer comes back from
    // the name, not from the address it stood for.
    const std::string name = "echo.test";
    testing::Socks5Association::Bytes named{0, 0, 0, 3, static_cast<uint8_t>(name.size())};
    named.insert(named.end(), name.begin(), name.end());
    named.push_back(9000 >> 8);
    named.push_back(9000 & 255);
    named.push_back('n');
    // A flow's first datagram chooses its socket, so a fresh association.
    boost::asio::ip::tcp::socket control2(io);
    control2.connect({boost::asio::ip::make_address("127.0.0.1"), 18089}, ec);
    if (ec) return;
    testing::Socks5Association named_association(io, std::move(control2));
    if (named_association.Open().empty()) return;
    named_association.Send(named);
    named_reply = named_association.Receive(5000);
  }));
  EXPECT_EQ(answer, "through the tunnel");
  if (by_name) {
    const std::string name = "echo.test";
    ASSERT_GT(named_reply.size(), 5 + name.size());
    EXPECT_EQ(named_reply[3], 3);
    EXPECT_EQ(std::string(named_reply.begin() + 5, named_reply.begin() + 5 + name.size()), name);
    EXPECT_EQ(named_reply.back(), 'n');
  }

  // Through the detour the messages use a socket connected to the peer; the
  // endpoint's own bind listens unconnected.
  EXPECT_EQ(ours.Output("ss -unaH dst 192.168.89.2:51820").empty(), !detour) << ours.Output("ss -una");
  // The adapter carries no route of the engine's making.
  EXPECT_EQ(ours.Output("ip route show dev wge" + suffix).find("10.89.0.0/24 proto kernel"), 0u);
  engine.reset();
}

const Case kCases[] = {
    {"ByAddress", false, false},
    {"ByName", true, false},
    {"ThroughDetour", false, true},
};
INSTANTIATE_TEST_SUITE_P(Peer, WireGuardEngine, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A sleep announced by the login manager on the (private) system bus takes
// the device down: the tunnel carries nothing and its sessions are gone.
// The wake brings it up, and the next packet makes a new handshake.
TEST(WireGuardEnginePause, SleepAndWakeTakeTheDeviceDownAndUp) {
  tarvo::platform::testing::DbusFixture bus;
  ASSERT_TRUE(bus.ok());
  NetnsFixture ours, theirs;
  ASSERT_TRUE(ours.ok() && theirs.ok());
  ASSERT_TRUE(ours.VethTo(theirs, "wgs0", "192.168.88.1/24", "192.168.88.2/24"));
  const std::string suffix = std::to_string(getpid() % 100000);
  tt::TempDir dir;
  wg::Key our_key = wg::GeneratePrivateKey();
  wg::Key their_key = wg::GeneratePrivateKey();
  const std::string link = "wgr" + suffix;
  tt::PeerProcess go({"ip", "netns", "exec", theirs.name(), "wireguard-go", "-f", link}, dir.path / "go.log");
  for (int i = 0; i < 200 && !std::filesystem::exists("/var/run/wireguard/" + link + ".sock"); ++i)
    usleep(20000);
  std::ofstream(dir.path / "key") << B64(their_key) << "\n";
  ASSERT_TRUE(theirs.In("wg set " + link + " private-key " + (dir.path / "key").string() +
                        " listen-port 51820 peer " + B64(wg::PublicKey(our_key)) +
                        " allowed-ips 10.88.8.1/32"));
  ASSERT_TRUE(theirs.In("ip addr add 10.88.8.2/24 dev " + link));
  ASSERT_TRUE(theirs.In("ip link set " + link + " up"));

  nlohmann::json endpoint = {{"type", "wireguard"},
                             {"tag", "wg"},
                             {"system", true},
                             {"name", "wgs" + suffix},
                             {"address", {"10.88.8.1/24"}},
                             {"private_key", B64(our_key)},
                             {"peers",
                              {{{"address", "192.168.88.2"},
                                {"port", 51820},
                                {"public_key", B64(wg::PublicKey(their_key))},
                                {"allowed_ips", {"10.88.8.0/24"}}}}}};
  nlohmann::json profile = {{"log", {{"level", "warn"}}}, {"endpoints", {endpoint}}};
  std::unique_ptr<testing::RunningEngine> engine;
  ASSERT_TRUE(ours.Run([&] { engine = std::make_unique<testing::RunningEngine>(profile.dump()); }));
  ASSERT_EQ(engine->failure(), "");

  // The kernel's ping over our adapter; each waits a second at most.
  auto ping = [&] { return ours.In("ping -c 1 -W 1 10.88.8.2 >/dev/null"); };
  ASSERT_TRUE(ping());
  auto handshakes = [&] { return theirs.Output("wg show " + link + " latest-handshakes"); };
  const std::string first = handshakes();

  ASSERT_TRUE(bus.PrepareForSleep(true));
  bool down = false;
  for (int i = 0; i < 10 && !down; ++i) down = !ping();  // the sleep reaches the engine by its own task
  EXPECT_TRUE(down);
  // Handshake time stamps have a resolution of a second.
  sleep(1);
  ASSERT_TRUE(bus.PrepareForSleep(false));
  bool up = false;
  for (int i = 0; i < 10 && !up; ++i) up = ping();
  EXPECT_TRUE(up);
  EXPECT_NE(handshakes(), first);
  engine.reset();
}

// A key the device refuses fails the start with "setup wireguard", and the
// adapter the start had made is gone with the engine.
TEST(WireGuardEngineStart, RefusedConfigurationFailsTheStart) {
  NetnsFixture ours;
  ASSERT_TRUE(ours.ok());
  const std::string name = "wgf" + std::to_string(getpid() % 100000);
  nlohmann::json endpoint = {{"type", "wireguard"},
                             {"tag", "wg"},
                             {"system", true},
                             {"name", name},
                             {"address", {"10.87.0.1/24"}},
                             {"private_key", B64(wg::GeneratePrivateKey())},
                             {"peers",
                              {{{"address", "192.0.2.1"},
                                {"port", 51820},
                                {"public_key", tarvo::Base64Encode(std::string(31, 'k'))},
                                {"allowed_ips", {"10.87.0.0/24"}}}}}};
  nlohmann::json profile = {{"log", {{"level", "panic"}}}, {"endpoints", {endpoint}}};
  std::unique_ptr<testing::RunningEngine> engine;
  ASSERT_TRUE(ours.Run([&] { engine = std::make_unique<testing::RunningEngine>(profile.dump()); }));
  EXPECT_NE(engine->failure().find("setup wireguard: invalid public_key"), std::string::npos)
      << engine->failure();
  engine.reset();
  EXPECT_FALSE(ours.In("ip link show " + name + " >/dev/null 2>&1"));
}

}  // namespace
}  // namespace corvane::wireguard
