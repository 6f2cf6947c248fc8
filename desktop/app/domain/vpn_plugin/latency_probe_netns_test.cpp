// The latency probe through a real SOCKS5 UDP relay: danted as the temporary
// proxy of each exit, and the relay network's echo at 10.250.0.1:9339
// answering after 20 ms, all inside a network namespace the test makes.

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/testing/process.h"
#include "base/testing/temp_dir.h"
#include "desktop/app/domain/vpn_plugin/latency_probe.h"
#include "desktop/app/testing/await.h"
#include "desktop/app/testing/probe_profile.h"
#include "platform/testing/netns_fixture.h"

namespace tarvo::app {
namespace {

using channel::MethodCall;
using channel::Reply;
using Status = WindowsPacketRaceProbeStatus;

TEST(ProbeNetns, DantedAndTheRelayEcho) {
  if (tarvo::testing::Run("command -v danted").first != 0) GTEST_SKIP() << "danted missing";
  platform::testing::NetnsFixture ns;
  if (!ns.ok()) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(ns.In("ip addr add 10.250.0.1/32 dev lo"));
  testing::TestApp app;
  tarvo::testing::TempDir dir;
  const auto echo_log = dir.path / "echo.log";
  tarvo::testing::PeerProcess echo({"ip", "netns", "exec", ns.name(), "python3", "-c", testing::kProbeEchoService},
                                   echo_log);
  ASSERT_TRUE(echo.WaitForLine("READY")) << tarvo::testing::ReadFile(echo_log);

  WindowsPacketRaceLatencyResult result;
  int starts = 0;
  ASSERT_TRUE(ns.Run([&] {
    QObject ui;
    channel::MethodChannel windows("tarvo/windows", &ui);
    std::unique_ptr<tarvo::testing::PeerProcess> danted;
    windows.SetHandler([&](const MethodCall& call, Reply reply) {
      if (call.method == "isProxyRunning") return reply.Success(danted != nullptr);
      if (call.method == "stopProxy") {
        danted.reset();
        return reply.Success(true);
      }
      reply.NotImplemented();
    });
    VpnServicePlugin plugin({&windows, nullptr});
    WindowsPacketRaceLatencyProbe probe(plugin);
    auto got = testing::Await<WindowsPacketRaceLatencyResult>(
        [&](auto done) {
          probe.measureAll(
              [](WindowsRelay relay, Done<Result<std::string>> d) {
                QTimer::singleShot(0, [d, relay] { d(testing::ProbeProfile(relay)); });
              },
              [&](const std::string& config, Done<Result<bool>> d) {
                ++starts;
                int port = nlohmann::ordered_json::parse(config)["inbounds"][0]["listen_port"];
                std::string conf =
                    dir.File("danted" + std::to_string(starts) + ".conf",
                             "logoutput: stderr\n"
                             "internal: 127.0.0.1 port = " +
                                 std::to_string(port) +
                                 "\n"
                                 "external: 127.0.0.1\n"
                                 "clientmethod: none\n"
                                 "socksmethod: none\n"
                                 "user.privileged: root\n"
                                 "user.unprivileged: nobody\n"
                                 "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                 "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 "
                                 "command: udpassociate udpreply }\n"
                                 "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n");
                danted = std::make_unique<tarvo::testing::PeerProcess>(
                    std::vector<std::string>{"danted", "-f", conf, "-p", (dir.path / "danted.pid").string()},
                    (dir.path / ("danted" + std::to_string(starts) + ".log")).string());
                // Ready once it accepts a connection, as the agent's inbound would be.
                bool up = false;
                for (int i = 0; i < 100 && !up; ++i) {
                  QTcpSocket s;
                  s.connectToHost("127.0.0.1", static_cast<quint16>(port));
                  up = s.waitForConnected(100);
                  if (!up) testing::Spin(50);
                }
                QTimer::singleShot(0, [d, up] { d(up); });
              },
              done);
        },
        120000);
    if (got) result = *got;
  }));
  ASSERT_EQ(result.samples.size(), 6u);
  EXPECT_EQ(starts, 6);
  for (auto& [relay, s] : result.samples) {
    SCOPED_TRACE(Info(relay).name);
    ASSERT_EQ(s.status, Status::measured) << (s.code ? *s.code : "");
    // The echo's own 20 ms are the floor. On an idle machine the relay adds
    // 0-3 ms; a machine busy with builds adds several more, so the ceiling
    // only tells a measured echo from anything slower than one round.
    EXPECT_GE(*s.milliseconds, 20);
    EXPECT_LT(*s.milliseconds, 120);
  }
  EXPECT_EQ(result.message, std::nullopt);
}

}  // namespace
}  // namespace tarvo::app
