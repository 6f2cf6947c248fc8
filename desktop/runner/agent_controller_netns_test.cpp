// The controller with the real agent, both elevated, in a network namespace of
// the test's own (the agent looks at the routes; the pipe's abstract name lives
// in the namespace too).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/testing/certs.h"
#include "base/testing/process.h"
#include "base/testing/sockets.h"
#include "base/testing/temp_dir.h"
#include "desktop/runner/agent_controller.h"
#include "desktop/runner/other_vpn.h"
#include "platform/testing/netns_fixture.h"

namespace tarvo::runner {
namespace {

// A vetted profile whose game transport has no TLS reaches the engine, which
// refuses to create it.
TEST(ControllerWithRealAgentNetns, VettedProfileEndsAtTheEngine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  platform::testing::NetnsFixture ns;
  if (!ns.ok()) GTEST_SKIP() << "network namespaces unavailable";
  testing::TempDir dir;
  std::filesystem::create_symlink(TARVO_AGENT_PATH, dir.path / "tarvo-win-agent");
  const std::string profile = R"({
    "inbounds": [{"type": "mixed", "tag": "tarvo-game-proxy", "listen": "127.0.0.1", "listen_port": 20808}],
    "outbounds": [{"type": "hysteria2", "tag": "game-transport", "server": "203.0.113.7", "server_port": 443,
                   "password": "secret"}],
    "route": {"final": "game-transport",
              "rules": [{"inbound": "tarvo-game-proxy", "network": "udp", "action": "route-options",
                         "udp_timeout": "120s"}]}})";
  bool ran = ns.Run([&] {
    ControllerOptions options;
    options.agent_dir = dir.path.string();
    WindowsVpnController c(std::move(options));
    // Twice: the first agent has ended with its failed start and lingers not.
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(c.StartProxy(profile, {}));
      EXPECT_EQ(c.LastError(), "could not initialize proxy");
      EXPECT_EQ(c.ConnectionMode(), "");
    }
  });
  EXPECT_TRUE(ran);
}

// A Hysteria2 relay of our own at `address`:8443 (the engine with a
// Hysteria2 inbound and a direct outbound, TLS from a test authority), and
// the agent's proxy profile whose game transport is that relay.
struct RelaySetUp {
  RelaySetUp(const testing::TempDir& dir, const std::string& address) {
    testing::Authority ca;
    auto leaf = ca.Leaf("relay.test");
    const std::string ca_file = dir.File("ca.pem", ca.ca().cert);
    relay_profile = dir.File("relay.json", R"({
    "log": {"level": "warn"},
    "inbounds": [{"type": "hysteria2", "tag": "relay", "listen": ")" +
                                               address + R"(", "listen_port": 8443,
                  "users": [{"name": "player", "password": "secret"}],
                  "tls": {"enabled": true, "certificate_path": ")" +
                                               dir.File("cert.pem", leaf.cert) + R"(", "key_path": ")" +
                                               dir.File("key.pem", leaf.key) + R"("}}],
    "outbounds": [{"type": "direct", "tag": "direct"}]})");
    agent_profile = R"({
    "inbounds": [{"type": "mixed", "tag": "tarvo-game-proxy", "listen": "127.0.0.1", "listen_port": 20808}],
    "outbounds": [{"type": "hysteria2", "tag": "game-transport", "server": ")" +
                    address + R"(", "server_port": 8443, "password": "secret",
                   "tls": {"enabled": true, "server_name": "relay.test", "certificate_path": ")" +
                    ca_file + R"("}}],
    "route": {"final": "game-transport",
              "rules": [{"inbound": "tarvo-game-proxy", "network": "udp", "action": "route-options",
                         "udp_timeout": "120s"}]}})";
  }
  std::string relay_profile;  // its path
  std::string agent_profile;  // the text
};

// With the game transport served by a relay of our own beside it (the engine
// with a Hysteria2 inbound), the agent answers READY, a client reaches a web
// server behind the relay through the agent's loopback proxy, and STOP ends
// the run.
TEST(ControllerWithRealAgentNetns, ReadyThroughARelayThenStop) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  platform::testing::NetnsFixture ns;
  if (!ns.ok()) GTEST_SKIP() << "network namespaces unavailable";
  testing::TempDir dir;
  std::filesystem::create_symlink(TARVO_AGENT_PATH, dir.path / "tarvo-win-agent");
  const RelaySetUp relay_set_up(dir, "127.0.0.1");
  const std::string& relay_profile = relay_set_up.relay_profile;
  const std::string& profile = relay_set_up.agent_profile;
  dir.File("page.txt", "behind the relay\n");
  bool ran = ns.Run([&] {
    testing::PeerProcess relay({TARVO_RUN_ENGINE_PATH, "-c", relay_profile}, dir.path / "relay.log");
    const uint16_t web_port = testing::FreePort();
    testing::PeerProcess web({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                              dir.path.string(), std::to_string(web_port)});
    ASSERT_TRUE(web.WaitListening(web_port));
    ControllerOptions options;
    options.agent_dir = dir.path.string();
    WindowsVpnController c(std::move(options));
    ASSERT_TRUE(c.StartProxy(profile, {})) << c.LastError();
    EXPECT_EQ(c.ConnectionMode(), "proxy");
    auto [rc, page] =
        testing::Run("curl -s --max-time 10 --socks5-hostname 127.0.0.1:20808 http://127.0.0.1:" +
                     std::to_string(web_port) + "/page.txt");
    EXPECT_EQ(rc, 0) << testing::ReadFile(dir.path / "relay.log");
    EXPECT_EQ(page, "behind the relay\n");
    EXPECT_TRUE(c.StopProxy()) << c.LastError();
    EXPECT_EQ(c.ConnectionMode(), "");
  });
  EXPECT_TRUE(ran);
}

// Proxy mode with a selected game, across two namespaces: the agent starts
// the redirector, which hands game.exe's connections to the agent's loopback
// inbound, so they leave through the Hysteria2 relay on the far side; a
// program of another name reaches the same server directly. The web server's
// log tells the two apart by their source address.
TEST(ControllerWithRealAgentNetns, TheSelectedGameGoesThroughTheRelayOthersDirect) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  platform::testing::NetnsFixture ns, far;
  if (!ns.ok() || !far.ok()) GTEST_SKIP() << "network namespaces unavailable";
  ASSERT_TRUE(ns.VethTo(far, "gv0", "10.9.0.1/24", "10.9.0.2/24"));
  testing::TempDir dir;
  std::filesystem::create_symlink(TARVO_AGENT_PATH, dir.path / "tarvo-win-agent");
  for (const char* program : {"game.exe", "other.exe"})
    std::filesystem::copy_file("/usr/bin/curl", dir.path / program);
  const RelaySetUp relay_set_up(dir, "10.9.0.2");
  const std::string& relay_profile = relay_set_up.relay_profile;
  const std::string& profile = relay_set_up.agent_profile;
  dir.File("page.txt", "served\n");
  const auto web_log = dir.path / "web.log";
  testing::PeerProcess relay({"ip", "netns", "exec", far.name(), TARVO_RUN_ENGINE_PATH, "-c", relay_profile},
                             dir.path / "relay.log");
  testing::PeerProcess web({"ip", "netns", "exec", far.name(), "python3", "-m", "http.server", "--bind",
                            "10.9.0.2", "--directory", dir.path.string(), "8080"},
                           web_log);
  auto fetch = [&](const char* program) {
    return testing::Run("timeout 20 " + (dir.path / program).string() +
                        " -s --max-time 10 http://10.9.0.2:8080/page.txt")
        .second;
  };
  // Source addresses of the web server's requests, in order.
  auto sources = [&] {
    std::vector<std::string> out;
    std::istringstream in(testing::ReadFile(web_log));
    for (std::string line; std::getline(in, line);) {
      if (line.find("GET /page.txt") != std::string::npos) out.push_back(line.substr(0, line.find(' ')));
    }
    return out;
  };
  auto rules = [&] { return ns.Output("iptables-nft-save 2>/dev/null | grep -i vantrell"); };
  bool ran = ns.Run([&] {
    for (int i = 0; i < 200 && fetch("other.exe") != "served\n"; ++i) usleep(50'000);
    ControllerOptions options;
    options.agent_dir = dir.path.string();
    // Kept for a failure: an agent that ends without a word leaves its
    // reason there.
    options.agent_output_file = (dir.path / "agent.log").string();
    WindowsVpnController c(std::move(options));
    auto agent_log = [&] { return "\nagent: " + testing::ReadFile(dir.path / "agent.log"); };
    ASSERT_TRUE(c.StartProxy(profile, {"game.exe"}))
        << c.LastError() << testing::ReadFile(dir.path / "relay.log") << agent_log();
    EXPECT_EQ(c.ConnectionMode(), "proxy");
    EXPECT_EQ(fetch("game.exe"), "served\n") << c.FetchDiagnostics();
    EXPECT_EQ(fetch("other.exe"), "served\n");
    // The same names in other case keep the run; none stops the redirector,
    // and the inbound still serves.
    EXPECT_TRUE(c.ReplaceTargets({"GAME.EXE"})) << c.LastError() << agent_log();
    EXPECT_EQ(fetch("game.exe"), "served\n");
    EXPECT_TRUE(c.ReplaceTargets({})) << c.LastError() << agent_log();
    EXPECT_EQ(fetch("game.exe"), "served\n");
    EXPECT_EQ(
        testing::Run("curl -s --max-time 10 --socks5 127.0.0.1:20808 http://10.9.0.2:8080/page.txt").second,
        "served\n");
    EXPECT_TRUE(c.StopProxy()) << c.LastError() << agent_log();
    EXPECT_EQ(rules(), "") << "no capture rule is left";

    // A killed agent: the redirector ends with it and takes its rules out,
    // the game's traffic goes its own way again, and a new start works.
    ASSERT_TRUE(c.StartProxy(profile, {"game.exe"})) << c.LastError() << agent_log();
    const pid_t agent = tarvo::testing::ChildNamed("tarvo-win-agent").pid;
    ASSERT_GT(agent, 0);
    ASSERT_EQ(::kill(agent, SIGKILL), 0);
    bool clean = false;
    for (int i = 0; i < 60 && !clean; ++i) {
      clean = rules().empty() && ns.Output("ss -Hltn 'sport = :34010'").empty();
      if (!clean) usleep(50'000);
    }
    EXPECT_TRUE(clean) << rules();
    EXPECT_EQ(fetch("game.exe"), "served\n");
    ASSERT_TRUE(c.StartProxy(profile, {"game.exe"})) << c.LastError() << agent_log();
    EXPECT_EQ(fetch("game.exe"), "served\n");
    EXPECT_TRUE(c.StopProxy()) << c.LastError() << agent_log();
  });
  EXPECT_TRUE(ran);
  // The first request is the one made before the run; then game.exe through
  // the relay (the far side's own address), other.exe direct, game.exe
  // through the relay again, game.exe direct once unselected, the SOCKS
  // client through the relay, game.exe direct after the agent was killed and
  // through the relay after the new start.
  auto seen = sources();
  ASSERT_GE(seen.size(), 8u) << testing::ReadFile(web_log);
  seen.erase(seen.begin(), seen.end() - 8);
  EXPECT_EQ(seen, (std::vector<std::string>{"10.9.0.1", "10.9.0.2", "10.9.0.1", "10.9.0.2", "10.9.0.1",
                                            "10.9.0.2", "10.9.0.1", "10.9.0.2"}))
      << testing::ReadFile(web_log);
  EXPECT_EQ(rules(), "") << "no capture rule is left";
}

// A TUN link has a carrier only while a program holds it open.
int AttachTun(const char* name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The kernel reports a carrier change in a link's flags only once its link
// watch has run, a moment after the change: wait for the operational state.
bool WaitUntilOperational(const platform::testing::NetnsFixture& ns, const std::string& link) {
  for (int i = 0; i < 500; ++i) {
    auto [rc, out] = testing::Run("ip netns exec " + ns.name() + " ip -o link show " + link);
    if (rc == 0 && out.find("state DOWN") == std::string::npos &&
        out.find("NO-CARRIER") == std::string::npos) {
      return true;
    }
    usleep(10'000);
  }
  return false;
}

TEST(OtherVpnNetns, UpTunnelsAndNamedAdaptersCount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  platform::testing::NetnsFixture ns;
  if (!ns.ok()) GTEST_SKIP() << "network namespaces unavailable";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no TUN device";
  bool ran = ns.Run([&] {
    EXPECT_FALSE(ScanForOtherVpn());
    ASSERT_TRUE(ns.Veth("vpn0"));
    ASSERT_TRUE(WaitUntilOperational(ns, "vpn0"));
    EXPECT_FALSE(ScanForOtherVpn());
    ASSERT_TRUE(ns.In("ip link set vpn0 alias WireGuard"));
    EXPECT_TRUE(ScanForOtherVpn());
    ASSERT_TRUE(ns.In("ip link del vpn0"));
    EXPECT_FALSE(ScanForOtherVpn());

    ASSERT_TRUE(ns.In("ip tuntap add dev tun5 mode tun"));
    ASSERT_TRUE(ns.In("ip link set tun5 up"));
    EXPECT_FALSE(ScanForOtherVpn());  // up, but no program holds it: no carrier
    int fd = AttachTun("tun5");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitUntilOperational(ns, "tun5"));
    EXPECT_TRUE(ScanForOtherVpn());
    ASSERT_TRUE(ns.In("ip link set tun5 down"));
    EXPECT_FALSE(ScanForOtherVpn());
    close(fd);
  });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tarvo::runner
