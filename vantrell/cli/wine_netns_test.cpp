// A Windows game run by the real Wine in a namespace: Wine opens and connects
// its sockets inside the prefix's server, and the game holds a connection only
// from its first send. Yet the redirector proxies the game's TCP (blocking,
// non-blocking and ConnectEx) and UDP and reports them under the game's name,
// and the engine's process_name rule takes both. Skipped where wine64 or
// mingw-w64 is missing.

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <string>

#include "platform/testing/wine.h"
#include "vantrell/cli/testing/cli_process.h"
#include "vantrell/cli/testing/steered_net.h"

namespace vantrell::cli {
namespace {

using namespace std::chrono_literals;
using testing::CliProcess;
using testing::CliRun;
using testing::SteeredNet;

constexpr int kRounds = 4;

class WineGame : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net_.missing().empty()) GTEST_SKIP() << net_.missing();
    if (::system("command -v danted >/dev/null") != 0) GTEST_SKIP() << "needs danted";
    game_ = net_.dir() / "game.exe";
    if (auto why = tarvo::platform::testing::BuildWindowsProgram(TARVO_WINE_GAME_SOURCE, game_,
                                                                 "-lws2_32 -lmswsock");
        !why.empty()) {
      GTEST_SKIP() << why;
    }
    wine_ = std::make_unique<tarvo::platform::testing::WinePrefixFixture>(net_.dir(), net_.client().name());
    if (!wine_->missing().empty()) GTEST_SKIP() << wine_->missing();
    ASSERT_TRUE(net_.StartDanted(1080));
  }
  void TearDown() override { wine_.reset(); }

  // Runs the game's rounds; what each of its connections was answered,
  // "\n"-separated and starting with one. A send delay keeps each new
  // connection in the server's hands alone for that long.
  std::string PlayRounds(int rounds, int send_delay_ms = 0) {
    auto [code, out] = tarvo::testing::Run(
        wine_->Command(game_.string() + " " + testing::kServer + " " + std::to_string(testing::kEchoTcpPort) +
                           " " + std::to_string(testing::kEchoUdpPort) + " " + std::to_string(rounds) +
                           " 0 " + std::to_string(send_delay_ms),
                       60) +
        " 2>/dev/null");
    EXPECT_EQ(code, 0) << out;
    std::erase(out, '\r');  // a Windows console's line ends
    return "\n" + out;
  }
  // How many of the game's connections of one kind got this answer.
  static size_t Answers(const std::string& out, const std::string& kind, const std::string& source) {
    const std::string expected = "\n" + kind + " ok " + source + "\n";
    size_t n = 0;
    for (size_t at = out.find(expected); at != std::string::npos; at = out.find(expected, at + 1)) ++n;
    return n;
  }

  SteeredNet net_;
  std::filesystem::path game_;
  std::unique_ptr<tarvo::platform::testing::WinePrefixFixture> wine_;
};

TEST_F(WineGame, TheRedirectorProxiesAndReportsTcpAndUdpByTheGamesName) {
  tarvo::testing::WriteFile(
      net_.dir() / "wine.vtprofile",
      R"({"Version": "1.0", "ProxyConfigs": [{"Id": 1, "Type": "socks5", "Host": "127.0.0.1", "Port": "1080"}],
          "ProxyRules": [{"ProcessName": "game.exe", "Protocol": "BOTH", "Action": "PROXY", "ProxyConfigId": 1}]})");
  // At level 1 nothing asks for other programs' owners; at level 3 every
  // connection is reported, so every owner is looked for.
  std::string console;
  for (const char* verbosity : {"1", "3"}) {
    SCOPED_TRACE(std::string("--verbose ") + verbosity);
    CliRun run;
    run.argv = {VANTRELL_CLI_PATH, "--profile", (net_.dir() / "wine.vtprofile").string(), "--verbose",
                verbosity};
    run.netns = net_.client().name();
    CliProcess cli(run);
    ASSERT_TRUE(cli.WaitForOutput("[LOG]  Vantrell started", 15s)) << cli.Out() << cli.Err();
    // Each round connects anew, so a later connection of the game meets a
    // server that already holds the game's earlier sockets.
    const std::string out = PlayRounds(kRounds);
    for (const char* kind : {"blocking", "nonblocking", "connectex", "udp"}) {
      EXPECT_EQ(Answers(out, kind, testing::kProxySource), static_cast<size_t>(kRounds))
          << kind << " arrives from danted in every round" << out;
    }
    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(10s), 0) << cli.Err();
    console = cli.Out();
  }
  // The game's connections are reported under its name, proxied; none under
  // Wine's server. (danted's own connections go direct.)
  const std::string to_server = std::string(" -> ") + testing::kServer + ":";
  bool tcp = false, udp = false;
  std::istringstream lines(console);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("[CONN] ", 0) != 0) continue;
    EXPECT_EQ(line.find("wineserver"), std::string::npos) << line;
    if (line.rfind("[CONN] game.exe (PID:", 0) != 0) continue;
    EXPECT_NE(line.find(" via Proxy SOCKS5://127.0.0.1:1080"), std::string::npos) << line;
    tcp = tcp || line.find(to_server + std::to_string(testing::kEchoTcpPort) + " via") != std::string::npos;
    udp = udp || line.find(to_server + std::to_string(testing::kEchoUdpPort) + " via") != std::string::npos;
  }
  EXPECT_TRUE(tcp && udp) << console;
}

TEST_F(WineGame, TheEnginesProcessNameRuleTakesTheGamesTcpAndUdp) {
  // The game's TCP reaches the engine's redirect inbound, its UDP the
  // tproxy inbound (marked on its way out, routed back in through the
  // loopback), both with their own source address and port. The engine's
  // direct outbound leaves from an address of its own, which neither takes.
  constexpr const char* kEngineDirect = "10.78.0.4";
  const std::string from_game =
      std::string("ip saddr ") + testing::kDirectSource + " ip daddr " + testing::kServer;
  const std::string tcp_port = std::to_string(testing::kEchoTcpPort),
                    udp_port = std::to_string(testing::kEchoUdpPort);
  auto& ns = net_.client();
  ASSERT_TRUE(ns.In(std::string("ip addr add ") + kEngineDirect + "/24 dev vs0"));
  if (!ns.In("nft add table ip wine_game") ||
      !ns.In("nft add chain ip wine_game nat_out '{ type nat hook output priority -100; }'") ||
      !ns.In("nft add rule ip wine_game nat_out " + from_game + " tcp dport " + tcp_port +
             " redirect to :18090") ||
      !ns.In("nft add chain ip wine_game mark_out '{ type route hook output priority mangle; }'") ||
      !ns.In("nft add rule ip wine_game mark_out " + from_game + " udp dport " + udp_port +
             " meta mark set 0x77") ||
      !ns.In("nft add chain ip wine_game pre '{ type filter hook prerouting priority mangle; }'") ||
      !ns.In("nft add rule ip wine_game pre meta mark 0x77 udp dport " + udp_port +
             " tproxy to 127.0.0.1:18091 accept") ||
      !ns.In("ip rule add fwmark 0x77 lookup 177") || !ns.In("ip route add local default dev lo table 177")) {
    GTEST_SKIP() << "nftables redirect or tproxy unavailable";
  }
  const auto profile = net_.dir() / "engine.json";
  tarvo::testing::WriteFile(profile, std::string(R"({
    "log": {"level": "info"},
    "inbounds": [
      {"type": "redirect", "tag": "redirect-in", "listen": "127.0.0.1", "listen_port": 18090},
      {"type": "tproxy", "tag": "tproxy-in", "listen": "127.0.0.1", "listen_port": 18091, "network": "udp"}
    ],
    "outbounds": [
      {"type": "direct", "tag": "direct", "inet4_bind_address": ")") +
                                         kEngineDirect + R"("},
      {"type": "socks", "tag": "proxy", "server": "127.0.0.1", "server_port": 1080}
    ],
    "route": {"rules": [{"process_name": "game.exe", "outbound": "proxy"}], "final": "direct"}
  })");
  tarvo::testing::PeerProcess engine(
      {"ip", "netns", "exec", ns.name(), TARVO_RUN_ENGINE_PATH, "-c", profile.string()},
      net_.dir() / "engine.log");
  bool listening = false;
  for (int i = 0; i < 500 && !listening; ++i) {
    const std::string sockets = ns.Output("ss -Hltun");
    listening = sockets.find("127.0.0.1:18090") != std::string::npos &&
                sockets.find("127.0.0.1:18091") != std::string::npos;
    if (!listening) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(listening) << tarvo::testing::ReadFile(net_.dir() / "engine.log");

  // The engine looks for a connection's owner when it accepts it: the delay
  // makes it find each one held by the server alone.
  const std::string out = PlayRounds(2, 1000);
  const std::string log = tarvo::testing::ReadFile(net_.dir() / "engine.log");
  for (const char* kind : {"blocking", "nonblocking", "connectex", "udp"}) {
    EXPECT_EQ(Answers(out, kind, testing::kProxySource), 2u)
        << kind << " takes the rule's outbound in every round" << out << log;
  }
  EXPECT_NE(log.find("found process path: "), std::string::npos) << log;
  EXPECT_EQ(log.find("wineserver"), std::string::npos) << log;
  // Another program takes the final outbound: the rule decided.
  const std::string other = net_.Program("other.exe");
  EXPECT_EQ(net_.Ask(other, false), kEngineDirect) << log;
  EXPECT_EQ(net_.Ask(other, true), kEngineDirect) << log;
}

}  // namespace
}  // namespace vantrell::cli
