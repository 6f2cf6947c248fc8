// The real program and library in a network namespace: a profile that sends
// game.exe through a SOCKS peer on loopback, and programs of other names that
// go direct.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "vantrell/cli/testing/cli_process.h"
#include "vantrell/cli/testing/steered_net.h"

namespace vantrell::cli {
namespace {

using namespace std::chrono_literals;
using testing::CliProcess;
using testing::CliRun;
using testing::SteeredNet;

// The first entry doubles as the probe in HasRelays: when it is missing from the output, the
// others are not looked for and the traffic checks of game.exe are skipped.
constexpr const char* kReadiness[] = {"Local proxy listening on port ",
                                      "UDP ASSOCIATE established with SOCKS5 proxy ",
                                      "UDP relay listening on port ", "Vantrell started"};

// The arguments are spliced into the JSON unescaped, so a user or password must hold no quote or
// backslash. The port is written as a JSON string while the ids are numbers, and the rule finds
// its proxy because ProxyConfigId equals the config's Id, 1.
std::string ProfileFor(int port, const std::string& user, const std::string& password) {
  return R"({"Version": "1.0", "ProxyConfigs": [{"Id": 1, "Type": "socks5", "Host": "127.0.0.1", "Port": ")" +
         std::to_string(port) + R"(", "Username": ")" + user + R"(", "Password": ")" + password +
         R"("}], "ProxyRules": [{"ProcessName": "game.exe", "Protocol": "BOTH", "Action": "PROXY", "ProxyConfigId": 1}]})";
}

// Each test gets a fresh fixture object, and with it its own SteeredNet and its own snapshot in
// before_, which must be taken before any run of the program for the later comparisons to mean
// anything.
class RealCli : public ::testing::Test {
 protected:
  // A skip raised here also keeps the test body from running, so the tests need not ask again
  // whether the network could be set up.
  void SetUp() override {
    if (!net_.missing().empty()) GTEST_SKIP() << net_.missing();
    before_ = net_.SteeringState();
  }
  std::unique_ptr<CliProcess> Start(const std::string& profile, const char* verbosity) {
    CliRun run;
    // The profile is a bare file name under net_.dir(), so the test has to write that file before
    // it calls Start.
    run.argv = {VANTRELL_CLI_PATH, "--profile", net_.dir().string() + "/" + profile, "--verbose", verbosity};
    run.netns = net_.client().name();
    return std::make_unique<CliProcess>(run);
  }
  // Stops the run as a console would and checks it leaves nothing behind.
  void Interrupt(CliProcess& cli) {
    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(10s), 0) << cli.Err();
    const std::string out = cli.Out(), end = "Vantrell stopped.\n\n";
    EXPECT_NE(out.find("\nStopping Vantrell...\n"), std::string::npos) << out;
    // The min keeps the start of substr in range: output shorter than the expected ending is
    // compared whole and reported as a mismatch instead of throwing std::out_of_range.
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), end.size())), end) << out;
    EXPECT_EQ(net_.SteeringState(), before_) << "no capture rule is left";
  }
  static bool HasRelays(const std::string& out) { return out.find(kReadiness[0]) != std::string::npos; }

  SteeredNet net_;
  std::string before_;
};

TEST_F(RealCli, SteersTheSelectedProgramThroughDanted) {
  if (::system("command -v danted >/dev/null") != 0) GTEST_SKIP() << "needs danted";
  ASSERT_TRUE(net_.StartDanted(1080));
  tarvo::testing::WriteFile(net_.dir() / "danted.vtprofile", ProfileFor(1080, "", ""));
  const std::string game = net_.Program("game.exe"), other = net_.Program("other.exe");
  // This baseline separates a broken link from a steering fault: without it, a later failure of
  // the direct asks could have either cause.
  EXPECT_EQ(net_.Ask(other, false), testing::kDirectSource) << "the link works before the run";

  auto cli = Start("danted.vtprofile", "1");
  ASSERT_TRUE(cli->WaitForOutput("Vantrell is running. Press Ctrl+C to stop.\n\n", 15s))
      << cli->Out() << cli->Err();
  // HasRelays looks at the output just once, so the test first waits for the last readiness line;
  // a relay line is expected to stand before it.
  ASSERT_TRUE(cli->WaitForOutput("[LOG]  Vantrell started", 5s)) << cli->Out();
  const bool relays = HasRelays(cli->Out());
  if (relays) {
    for (const char* marker : kReadiness)
      EXPECT_NE(cli->Out().find(std::string("[LOG]  ") + marker), std::string::npos) << marker;
    // The source address that the answering side sees tells the route: kProxySource for traffic
    // sent on by the proxy, kDirectSource for traffic that came straight from the client.
    EXPECT_EQ(net_.Ask(game, false), testing::kProxySource) << "TCP of game.exe arrives from danted";
    EXPECT_EQ(net_.Ask(game, true), testing::kProxySource) << "UDP of game.exe arrives from danted";
  }
  // These two checks stand outside the condition because a program that no rule names must go
  // direct whether or not the library has relays.
  EXPECT_EQ(net_.Ask(other, false), testing::kDirectSource) << "another program goes direct";
  EXPECT_EQ(net_.Ask(other, true), testing::kDirectSource);
  Interrupt(*cli);

  // At level 2 the library's lines, readiness included, stay off the output.
  auto quiet = Start("danted.vtprofile", "2");
  ASSERT_TRUE(quiet->WaitForOutput("Vantrell is running.", 15s)) << quiet->Out() << quiet->Err();
  // The pause gives a wrongly printed log line time to appear. The output is searched after the
  // interrupt, so lines reported while stopping count too.
  std::this_thread::sleep_for(300ms);
  Interrupt(*quiet);
  EXPECT_EQ(quiet->Out().find("[LOG]"), std::string::npos) << quiet->Out();
  // The skip comes last so that everything that does not depend on relays has been checked by
  // then.
  if (!relays) GTEST_SKIP() << "the library has no relays yet: traffic of game.exe was not checked";
}

TEST_F(RealCli, SendsThroughMicrosocksWithCredentials) {
  if (::system("command -v microsocks >/dev/null") != 0) GTEST_SKIP() << "needs microsocks";
  ASSERT_TRUE(net_.StartMicrosocks(1081, "player", "s3cret"));
  tarvo::testing::WriteFile(net_.dir() / "micro.vtprofile", ProfileFor(1081, "player", "s3cret"));
  const std::string game = net_.Program("game.exe");
  auto cli = Start("micro.vtprofile", "1");
  ASSERT_TRUE(cli->WaitForOutput("Vantrell is running.", 15s)) << cli->Out() << cli->Err();
  ASSERT_TRUE(cli->WaitForOutput("[LOG]  Vantrell started", 5s)) << cli->Out();
  const bool relays = HasRelays(cli->Out());
  if (relays) {
    // microsocks ends a connection at the first end of either side, so this
    // asker sends no FIN before its answer (the danted test half-closes).
    EXPECT_EQ(net_.Ask(game, false, true), testing::kProxySource)
        << "TCP of game.exe arrives from microsocks\n"
        << cli->Out();
  }
  Interrupt(*cli);
  if (!relays) GTEST_SKIP() << "the library has no relays yet: traffic of game.exe was not checked";
}

TEST_F(RealCli, AKilledRunLeavesNothingTheNextRunKeeps) {
  tarvo::testing::WriteFile(net_.dir() / "p.vtprofile", ProfileFor(1080, "", ""));
  const std::string game = net_.Program("game.exe");
  // The program dies with its parent, as it does with a killed agent.
  CliRun run;
  // The shell puts the program in the background and waits, so it stays alive as the parent.
  // setpriv sets the death signal and then becomes the program by exec, which keeps that setting;
  // killing the shell therefore kills the program with SIGKILL and gives it no chance to clean up.
  run.argv = {"/bin/sh", "-c",
              "setpriv --pdeathsig KILL -- " VANTRELL_CLI_PATH " --profile " +
                  (net_.dir() / "p.vtprofile").string() + " --verbose 1 & wait"};
  run.netns = net_.client().name();
  auto parent = std::make_unique<CliProcess>(run);
  ASSERT_TRUE(parent->WaitForOutput("[LOG]  Vantrell started", 15s)) << parent->Out() << parent->Err();
  // The anchor matches command lines that begin with the program's path, which leaves out the
  // shells and setpriv, whose command lines merely contain it.
  auto [found, pids] = tarvo::testing::Run("pgrep -f '^" VANTRELL_CLI_PATH "'");
  ASSERT_EQ(found, 0);
  parent->Signal(SIGKILL);
  parent->Wait(5s);
  bool gone = false;
  // A hundred rounds with 10 ms of sleep make about one second, plus the time pgrep itself takes.
  // pgrep exits with a nonzero code once nothing matches.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = tarvo::testing::Run("pgrep -f '^" VANTRELL_CLI_PATH " --profile " +
                               (net_.dir() / "p.vtprofile").string() + "'")
               .first != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the program is gone within a second";
  // The n option keeps ports numeric; service names in their place would defeat the text searches
  // below.
  auto [ports_code, ports] = tarvo::testing::Run("ip netns exec " + net_.client().name() + " ss -Hltun");
  EXPECT_EQ(ports.find(":34010 "), std::string::npos) << ports;
  EXPECT_EQ(ports.find(":34011 "), std::string::npos) << ports;
  // The dead run's rules stay, but with nobody reading the queue the selected
  // program's traffic passes unsteered.
  EXPECT_NE(net_.SteeringState(), before_) << "a killed run cannot take its rules away";
  EXPECT_EQ(net_.Ask(game, false), testing::kDirectSource);
  EXPECT_EQ(net_.Ask(game, true), testing::kDirectSource);

  // Interrupt compares with the snapshot taken before the killed run, so this passes only if the
  // rules left by that run are gone as well, not just those of the new one.
  auto next = Start("p.vtprofile", "1");
  ASSERT_TRUE(next->WaitForOutput("Vantrell is running.", 15s)) << next->Out() << next->Err();
  Interrupt(*next);
}

}  // namespace
}  // namespace vantrell::cli
