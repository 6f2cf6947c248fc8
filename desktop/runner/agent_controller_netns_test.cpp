// The controller with the real agent, both elevated, in a network namespace of
// the test's own (the agent looks at the routes; the pipe's abstract name lives
// in the namespace too): a profile that passes the vetting reaches the engine,
// which refuses its game transport today.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/temp_dir.h"
#include "desktop/runner/agent_controller.h"
#include "platform/testing/netns_fixture.h"

namespace tarvo::runner {
namespace {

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

}  // namespace
}  // namespace tarvo::runner
