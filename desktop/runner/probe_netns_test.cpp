// The latency check against the real agent, in a network namespace of the
// test's own: the UI's probe drives the runner's controller, and each exit's
// short proxy run carries the probe's echo over the engine's packet race.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QTimer>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/testing/process.h"
#include "base/testing/temp_dir.h"
#include "desktop/app/domain/vpn_plugin/latency_probe.h"
#include "desktop/app/testing/await.h"
#include "desktop/app/testing/probe_profile.h"
#include "desktop/runner/agent_controller.h"
#include "platform/testing/netns_fixture.h"

namespace tarvo::runner {
namespace {

using app::Info;
using app::kAllRelays;
using app::WindowsRelay;
using channel::MethodCall;
using channel::Reply;
using Status = app::WindowsPacketRaceProbeStatus;
namespace testing = app::testing;

// The whole road of a latency check: for each exit the real agent, started by
// the runner's controller with the probe's configuration, carries the probe's
// SOCKS5 UDP echo over the engine's packet race to a race relay of ours at
// that exit's addresses, which forwards it to the echo service; the same with
// an agent that runs without any privilege.
void MeasureEveryExit(bool elevated) {
  platform::testing::NetnsFixture ns;
  if (!ns.ok()) GTEST_SKIP() << "needs root and network namespaces";
  // The race paths of every probe profile: each exit's own relay on port
  // 9000, the shared others on 9001-9003.
  std::set<std::string> exits;
  for (WindowsRelay relay : kAllRelays) exits.insert(Info(relay).address);
  std::vector<std::string> relay_args = {"ip",      "netns",
                                         "exec",    ns.name(),
                                         "python3", TARVO_RACE_RELAY,
                                         "--key",   std::string(64, '0'),
                                         "--label", TARVO_RACE_LABEL_HEX};
  for (const auto& address : exits) {
    ASSERT_TRUE(ns.In("ip addr add " + address + "/32 dev lo"));
    relay_args.insert(relay_args.end(), {"--bind", address + ":9000"});
  }
  int port = 9001;
  for (const char* other : {"198.51.100.20", "192.0.2.30", "192.0.2.40"}) {
    ASSERT_TRUE(ns.In(std::string("ip addr add ") + other + "/32 dev lo"));
    relay_args.insert(relay_args.end(), {"--bind", std::string(other) + ":" + std::to_string(port++)});
  }
  ASSERT_TRUE(ns.In("ip addr add 10.250.0.1/32 dev lo"));
  testing::TestApp app;
  tarvo::testing::TempDir dir;
  if (elevated) {
    std::filesystem::create_symlink(TARVO_AGENT_PATH, dir.path / "tarvo-win-agent");
  } else {
    // A run without targets is started without elevation, as the runner's
    // own user: here the agent beside the runner drops every privilege
    // first, in the same process (the runner checks the pipe's peer).
    const std::string agent = dir.File("tarvo-win-agent",
                                       "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups "
                                       "--inh-caps=-all --bounding-set=-all -- " TARVO_AGENT_PATH " \"$@\"\n");
    namespace fs = std::filesystem;
    fs::permissions(agent, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir.path, fs::perms::others_exec, fs::perm_options::add);
  }
  // Both fixtures are ready before the first exit's run: their interpreters
  // take seconds to start beside a loaded machine's other work.
  const auto echo_log = dir.path / "echo.log";
  tarvo::testing::PeerProcess echo({"ip", "netns", "exec", ns.name(), "python3", "-c", testing::kProbeEchoService},
                                   echo_log);
  const auto relay_log = dir.path / "relay.log";
  tarvo::testing::PeerProcess relay(relay_args, relay_log);
  ASSERT_TRUE(relay.WaitForLine("PORTS")) << tarvo::testing::ReadFile(relay_log);
  ASSERT_TRUE(echo.WaitForLine("READY")) << tarvo::testing::ReadFile(echo_log);

  app::WindowsPacketRaceLatencyResult result;
  int starts = 0;
  ASSERT_TRUE(ns.Run([&] {
    ControllerOptions options;
    options.agent_dir = dir.path.string();
    options.agent_output_file = (dir.path / "agent.out").string();
    WindowsVpnController controller(std::move(options));
    QObject ui;
    channel::MethodChannel windows("tarvo/windows", &ui);
    windows.SetHandler([&](const MethodCall& call, Reply reply) {
      if (call.method == "isProxyRunning") return reply.Success(controller.ConnectionMode() == "proxy");
      if (call.method == "stopProxy") return reply.Success(controller.StopProxy());
      reply.NotImplemented();
    });
    app::VpnServicePlugin plugin({&windows, nullptr});
    app::WindowsPacketRaceLatencyProbe probe(plugin);
    auto got = testing::Await<app::WindowsPacketRaceLatencyResult>(
        [&](auto done) {
          probe.measureAll(
              [](WindowsRelay relay, app::Done<Result<std::string>> d) {
                // The engine builds no Hysteria2 transport without TLS; this
                // one is never dialed, since the echo goes over the race.
                auto profile = nlohmann::ordered_json::parse(testing::ProbeProfile(relay));
                profile["outbounds"][0]["password"] = "pw";
                profile["outbounds"][0]["tls"] = {{"enabled", true}, {"server_name", "relay.example.test"}};
                QTimer::singleShot(0, [d, text = profile.dump()] { d(text); });
              },
              [&](const std::string& config, app::Done<Result<bool>> d) {
                ++starts;
                bool ok = controller.StartProxy(config, {});
                if (ok) {
                  EXPECT_EQ(tarvo::testing::ChildNamed("tarvo-win-agent").uid, elevated ? 0 : 65534);
                } else {
                  ADD_FAILURE() << "start " << starts << ": " << controller.LastError() << "\n"
                                << tarvo::testing::ReadFile(dir.path / "agent.out");
                }
                QTimer::singleShot(0, [d, ok] { d(ok); });
              },
              done);
        },
        180000);
    if (got) result = *got;
    controller.StopProxy();
  }));
  ASSERT_EQ(result.samples.size(), 6u);
  EXPECT_EQ(starts, 6);
  for (auto& [relay, s] : result.samples) {
    SCOPED_TRACE(Info(relay).name);
    ASSERT_EQ(s.status, Status::measured) << (s.code ? *s.code : "");
    EXPECT_GE(*s.milliseconds, 20);
  }
  // The echoes went over the race, not around it.
  EXPECT_NE(tarvo::testing::ReadFile(relay_log).find("FLOW 10.250.0.1 9339"), std::string::npos)
      << tarvo::testing::ReadFile(relay_log);
}

TEST(ProbeWithRealAgentNetns, OverTheRaceForEveryExit) { MeasureEveryExit(true); }

TEST(ProbeWithRealAgentNetns, UnelevatedAgentToo) { MeasureEveryExit(false); }

}  // namespace
}  // namespace tarvo::runner
