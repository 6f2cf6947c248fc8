/*
 * Starts a Python web server in a child process, polls until it answers, then has curl fetch one
 * file through an open inbound port and one that demands credentials. Both inbounds route through
 * one DirectTestRouter and write to one CaptureLogger, so the log check after the loop covers the
 * whole table. The web server has to outlive the cases and is stopped last.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/protocol/mixed/testing/loopback_inbounds.h"
#include "engine/testing/base.h"
#include "engine/testing/logger.h"
#include "engine/testing/routers.h"
#include "engine/testing/runtime.h"

namespace corvane::mixed {
namespace {

using namespace corvane::testing;
namespace testing = corvane::testing;

// Real clients against the mixed inbound: curl through every proxy form it
// speaks, fetching a file from a loopback HTTP server.
TEST(MixedPeerTest, CurlThroughEveryProxyForm) {
  if (testing::Run("command -v curl python3").first != 0) GTEST_SKIP() << "curl or python3 missing";
  TempDir dir;
  dir.File("hello.txt", "hello through the proxy\n");
  uint16_t web_port = FreePort();
  pid_t web = fork();
  if (web == 0) {
    // Its own process group lets the test signal the server together with anything it starts.
    setpgid(0, 0);
    execlp("python3", "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path.c_str(),
           std::to_string(web_port).c_str(), static_cast<char*>(nullptr));
    // Reached only if execlp fails; _exit leaves without running the exit handlers copied from the
    // test process.
    _exit(127);
  }
  for (int i = 0; i < 100; i++) {
    if (testing::Run("curl -s -o /dev/null http://127.0.0.1:" + std::to_string(web_port) + "/hello.txt")
            .first == 0)
      break;
    std::this_thread::sleep_for(50ms);
  }

  Runtime rt;
  auto logger = std::make_shared<CaptureLogger>();
  auto router = std::make_shared<DirectTestRouter>(rt.io);
  LoopbackInbounds inbounds(rt, router, logger);
  std::string open_port = inbounds.OpenPort();
  std::string locked_port = inbounds.LockedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(web_port) + "/hello.txt";
  // A name instead of an address makes curl pass "localhost" to the proxy, so the lookup is left
  // to the far side.
  std::string host_url = "http://localhost:" + std::to_string(web_port) + "/hello.txt";

  struct Case {
    std::string name, args, url;
    bool ok;
  };
  // In a proxy URL curl decodes %3A, so pa%3Ass is the password pa:ss, while --proxy-user splits
  // at the first colon only. The -p flag forces CONNECT even for plain http.
  const Case cases[] = {
      {"socks4", "--socks4 127.0.0.1:" + open_port, url, true},
      {"socks4a", "--socks4a 127.0.0.1:" + open_port, host_url, true},
      {"socks5 hostname", "--socks5-hostname 127.0.0.1:" + open_port, host_url, true},
      {"socks5 credentials", "--socks5-hostname 'alice:pa%3Ass@127.0.0.1:" + locked_port + "'", host_url,
       true},
      {"socks5 wrong password", "--socks5-hostname 'alice:nope@127.0.0.1:" + locked_port + "'", host_url,
       false},
      {"http forwarding", "-x http://127.0.0.1:" + open_port, url, true},
      {"http connect", "-p -x http://127.0.0.1:" + open_port, url, true},
      {"http proxy-user", "-x http://127.0.0.1:" + locked_port + " --proxy-user 'alice:pa:ss'", url, true},
      {"http connect proxy-user", "-p -x http://127.0.0.1:" + locked_port + " --proxy-user 'alice:pa:ss'",
       url, true},
      {"http without credentials", "-x http://127.0.0.1:" + locked_port, url, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With -f an HTTP error status, such as a refused proxy login, becomes a non-zero exit.
    auto [status, out] = testing::Run("curl -sf --max-time 5 " + c.args + " " + c.url);
    if (c.ok) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(out, "hello through the proxy\n");
    } else {
      EXPECT_NE(status, 0);
    }
  }
  EXPECT_TRUE(logger->WaitFor("socks5: authentication failed, username=alice")) << logger->All();
  // The rejected password must not reach the log.
  EXPECT_FALSE(logger->Has("nope"));
  // The group first, then the process itself in case setpgid had not taken effect; waitpid then
  // reaps it.
  kill(-web, SIGTERM);
  kill(web, SIGTERM);
  waitpid(web, nullptr, 0);
}

}  // namespace
}  // namespace corvane::mixed
