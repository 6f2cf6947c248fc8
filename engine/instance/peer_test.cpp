// A whole engine from a JSON profile: a mixed inbound, a direct outbound and
// a "udp" DNS server as the final one, with curl as the client and dnsmasq
// and python's HTTP server on loopback as the peers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdlib>

#include "base/testing/temp_dir.h"
#include "engine/dns/testing/server.h"
#include "engine/instance/testing/running_engine.h"
#include "engine/testing/base.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

int Shell(const std::string& command) { return testing::Run(command + " >/dev/null 2>&1").first; }

// dnsmasq answering the given names with 127.0.0.1, python's HTTP server and
// an engine whose profile has a mixed inbound, a direct outbound, dnsmasq as
// its final DNS server, and whatever `route` the test gives.
class EngineWithPeers {
 public:
  EngineWithPeers(const std::vector<std::string>& names, const std::string& route) {
    std::vector<std::string> args;
    for (const auto& n : names) args.push_back("--address=/" + n + "/127.0.0.1");
    // A port picked free may be taken before dnsmasq binds it under a full
    // parallel run: the server tries another rather than leave the test
    // asking a port nobody serves.
    dnsmasq_ = std::make_unique<dns::testing::Dnsmasq>(args);
    if (!dnsmasq_->ready()) {
      failure_ = "dnsmasq did not start";
      return;
    }
    http_port = testing::FreePort();
    proxy_port = testing::FreePort();
    http_ = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", "/",
                                 std::to_string(http_port)});
    if (!http_->WaitListening(http_port)) {
      failure_ = "http.server did not start";
      return;
    }
    engine_ = std::make_unique<testing::RunningEngine>(R"({
      "log": {"level": "debug"},
      "dns": {"servers": [{"type": "udp", "tag": "dnsmasq", "server": "127.0.0.1", "server_port": )" +
                                                       std::to_string(dnsmasq_->port()) +
                                                       R"(}], "final": "dnsmasq"},
      "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": )" +
                                                       std::to_string(proxy_port) + R"(}],
      "outbounds": [{"type": "direct", "tag": "direct"}],
      "route": )" + route + R"(
    })");
    failure_ = engine_->failure();
  }

  // Empty once the engine runs.
  const std::string& failure() const { return failure_; }

  // curl's exit code fetching / from the HTTP server under `name` through the inbound.
  int Fetch(const std::string& name) const {
    return Shell("curl -s -o /dev/null --max-time 10 --socks5-hostname 127.0.0.1:" +
                 std::to_string(proxy_port) + " http://" + name + ":" + std::to_string(http_port) + "/");
  }

  uint16_t http_port = 0, proxy_port = 0;

 private:
  std::unique_ptr<dns::testing::Dnsmasq> dnsmasq_;
  std::unique_ptr<testing::PeerProcess> http_;
  std::unique_ptr<testing::RunningEngine> engine_;
  std::string failure_;
};

bool HavePeers() { return Shell("command -v dnsmasq") == 0 && Shell("command -v curl") == 0; }

TEST(EngineDNSPeerTest, CurlReachesANameOnlyDnsmasqKnows) {
  if (!HavePeers()) GTEST_SKIP() << "needs dnsmasq and curl";
  EngineWithPeers engine({"game.test"}, "{}");
  ASSERT_EQ(engine.failure(), "");
  EXPECT_EQ(engine.Fetch("game.test"), 0);
  // A name nobody knows fails at the proxy, not in the engine.
  EXPECT_NE(engine.Fetch("nowhere.test"), 0);
}

// A binary rule-set file (made by the test-side writer) names the domains a
// route rule refuses; every other name still goes out.
TEST(EngineRuleSetPeerTest, BinarySetDomainsAreRefusedOthersReached) {
  if (!HavePeers()) GTEST_SKIP() << "needs dnsmasq and curl";
  tarvo::testing::TempDir dir;
  std::string source = dir.File(
      "set.json", R"({"version":3,"rules":[{"domain_suffix":["blocked.test"],"domain":["one.test"]}]})");
  std::string srs = (dir.path / "set.srs").string();
  std::string cmd = "/usr/bin/python3 " TARVO_SOURCE_DIR "/tests/srs_writer.py <" + source + " >" + srs;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EngineWithPeers engine(
      {"game.test", "ads.blocked.test", "one.test", "two.test"},
      R"({"rule_set": [{"type": "local", "tag": "blocked", "format": "binary", "path": ")" + srs +
          R"("}], "rules": [{"rule_set": "blocked", "action": "reject"}], "final": "direct"})");
  ASSERT_EQ(engine.failure(), "");
  EXPECT_EQ(engine.Fetch("game.test"), 0);
  EXPECT_EQ(engine.Fetch("two.test"), 0);
  // curl's 97: the proxy handshake failed, i.e. the engine refused the name.
  EXPECT_EQ(engine.Fetch("ads.blocked.test"), 97);
  EXPECT_EQ(engine.Fetch("one.test"), 97);
}

}  // namespace
}  // namespace corvane
