// A Windows game run by the real Wine in the redirector's namespace: Wine
// opens and connects its sockets inside the prefix's server, yet the game's
// TCP (blocking, non-blocking and ConnectEx) and UDP are proxied and reported
// under the game's name. Skipped where wine64 or mingw-w64 is missing.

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

TEST(WineGame, TcpAndUdpOfTheSelectedGameAreProxiedAndReportedByItsName) {
  SteeredNet net;
  if (!net.missing().empty()) GTEST_SKIP() << net.missing();
  if (::system("command -v danted >/dev/null") != 0) GTEST_SKIP() << "needs danted";
  const auto game = net.dir() / "game.exe";
  if (auto why =
          tarvo::platform::testing::BuildWindowsProgram(TARVO_WINE_GAME_SOURCE, game, "-lws2_32 -lmswsock");
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  tarvo::platform::testing::WinePrefixFixture wine(net.dir(), net.client().name());
  if (!wine.missing().empty()) GTEST_SKIP() << wine.missing();
  ASSERT_TRUE(net.StartDanted(1080));
  tarvo::testing::WriteFile(
      net.dir() / "wine.vtprofile",
      R"({"Version": "1.0", "ProxyConfigs": [{"Id": 1, "Type": "socks5", "Host": "127.0.0.1", "Port": "1080"}],
          "ProxyRules": [{"ProcessName": "game.exe", "Protocol": "BOTH", "Action": "PROXY", "ProxyConfigId": 1}]})");
  // At level 1 nothing asks for other programs' owners; at level 3 every
  // connection is reported, so every owner is looked for.
  std::string console;
  for (const char* verbosity : {"1", "3"}) {
    SCOPED_TRACE(std::string("--verbose ") + verbosity);
    CliRun run;
    run.argv = {VANTRELL_CLI_PATH, "--profile", (net.dir() / "wine.vtprofile").string(), "--verbose",
                verbosity};
    run.netns = net.client().name();
    CliProcess cli(run);
    ASSERT_TRUE(cli.WaitForOutput("[LOG]  Vantrell started", 15s)) << cli.Out() << cli.Err();
    // Each round connects anew, so a later connection of the game meets a
    // server that already holds the game's earlier sockets.
    auto [code, out] = tarvo::testing::Run(
        wine.Command(game.string() + " " + testing::kServer + " " + std::to_string(testing::kEchoTcpPort) +
                         " " + std::to_string(testing::kEchoUdpPort) + " " + std::to_string(kRounds),
                     60) +
        " 2>/dev/null");
    EXPECT_EQ(code, 0) << out;
    std::erase(out, '\r');  // a Windows console's line ends
    out = "\n" + out;
    for (const char* kind : {"blocking", "nonblocking", "connectex", "udp"}) {
      const std::string expected = std::string("\n") + kind + " ok " + testing::kProxySource + "\n";
      size_t n = 0;
      for (size_t at = out.find(expected); at != std::string::npos; at = out.find(expected, at + 1)) ++n;
      EXPECT_EQ(n, static_cast<size_t>(kRounds)) << kind << " arrives from danted in every round\n" << out;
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

}  // namespace
}  // namespace vantrell::cli
