// A whole engine from a JSON profile: a mixed inbound, a direct outbound and
// a "udp" DNS server as the final one. curl asks the inbound for a name that
// only a dnsmasq on loopback knows, and reaches python's HTTP server under it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <thread>

#include "engine/adapter/service_map.h"
#include "engine/common/pause/pause.h"
#include "engine/dns/testing/server.h"
#include "engine/include/registry.h"
#include "engine/instance/corvane.h"
#include "engine/option/options.h"
#include "engine/route/router.h"
#include "engine/testing/base.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

int Shell(const std::string& command) { return testing::Run(command + " >/dev/null 2>&1").first; }

TEST(EngineDNSPeerTest, CurlReachesANameOnlyDnsmasqKnows) {
  if (Shell("command -v dnsmasq") != 0 || Shell("command -v curl") != 0)
    GTEST_SKIP() << "needs dnsmasq and curl";
  // A port picked free may be taken before dnsmasq binds it under a full
  // parallel run: the server tries another rather than leave the test
  // asking a port nobody serves.
  dns::testing::Dnsmasq dnsmasq({"--address=/game.test/127.0.0.1"});
  ASSERT_TRUE(dnsmasq.ready()) << "dnsmasq did not start";
  const uint16_t dns_port = dnsmasq.port();
  const uint16_t http_port = testing::FreePort();
  const uint16_t proxy_port = testing::FreePort();
  testing::PeerProcess http(
      {"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", "/", std::to_string(http_port)});
  ASSERT_TRUE(testing::WaitListening(http_port)) << "http.server did not start";

  route::RegisterCoreConstructors();
  auto io = std::make_shared<asio::io_context>();
  auto guard = asio::make_work_guard(*io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; i++) threads.emplace_back([io] { io->run(); });
  ContextPtr ctx = include::Context(Context::Background());
  adapter::RegisterService<asio::io_context>(ctx, io);

  auto parsed = option::ParseOptions(ctx, R"({
    "log": {"level": "debug"},
    "dns": {"servers": [{"type": "udp", "tag": "dnsmasq", "server": "127.0.0.1", "server_port": )" +
                                              std::to_string(dns_port) + R"(}], "final": "dnsmasq"},
    "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": )" +
                                              std::to_string(proxy_port) + R"(}],
    "outbounds": [{"type": "direct", "tag": "direct"}]
  })");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  Options options;
  options.options = std::move(parsed).value();
  options.context = ctx;
  auto box = Corvane::New(std::move(options));
  ASSERT_TRUE(box.ok()) << box.error().Text();
  Error started = (*box)->Start();
  EXPECT_FALSE(started) << started.Text();

  if (!started) {
    EXPECT_EQ(Shell("curl -s -o /dev/null --max-time 10 --socks5-hostname 127.0.0.1:" +
                    std::to_string(proxy_port) + " http://game.test:" + std::to_string(http_port) + "/"),
              0);
    // A name nobody knows fails at the proxy, not in the engine.
    EXPECT_NE(Shell("curl -s -o /dev/null --max-time 10 --socks5-hostname 127.0.0.1:" +
                    std::to_string(proxy_port) + " http://nowhere.test:" + std::to_string(http_port) + "/"),
              0);
  }
  EXPECT_FALSE((*box)->Close());
  box->reset();
  guard.reset();
  io->stop();
  for (auto& t : threads) t.join();
  // A closed engine lets go of its context: nothing it made still holds it.
  EXPECT_EQ(ctx.use_count(), 1);
  if (auto map = adapter::ServiceMapFromContext(ctx)) {
    map->Unregister<asio::io_context>(io);
    if (auto pause = map->Get<pause::Manager>()) map->Unregister(pause);
  }
}

}  // namespace
}  // namespace corvane
