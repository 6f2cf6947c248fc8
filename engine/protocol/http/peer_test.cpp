#include <gtest/gtest.h>

#include "engine/protocol/http/outbound.h"
#include "engine/testing/base.h"
#include "engine/testing/coro.h"
#include "engine/testing/echo.h"
#include "engine/testing/logger.h"
#include "engine/testing/runtime.h"
#include "engine/testing/streams.h"

namespace corvane::http {
namespace {

using namespace corvane::testing;
namespace testing = corvane::testing;

// tinyproxy with BasicAuth: the right credentials tunnel; wrong ones get its
// 401 answer as the error.
TEST(HTTPPeerTest, TinyproxyBasicAuth) {
  if (testing::Run("command -v tinyproxy").first != 0) GTEST_SKIP() << "tinyproxy missing";
  TempDir dir;
  uint16_t port = FreePort();
  std::string conf =
      dir.File("tinyproxy.conf", "Port " + std::to_string(port) +
                                     "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                     "Allow 127.0.0.1\nBasicAuth alice s3cret\nLogLevel Info\n");
  PeerProcess tinyproxy({"tinyproxy", "-d", "-c", conf}, (dir.path / "tinyproxy.log").string());
  ASSERT_TRUE(WaitListening(port)) << testing::Run("cat " + (dir.path / "tinyproxy.log").string()).second;

  Runtime rt;
  EchoServers echo;
  auto exec = rt.io->get_executor();
  auto make = [&](std::string password) {
    HTTPOutboundOptions o;
    o.server.server = "127.0.0.1";
    o.server.server_port = port;
    o.username = "alice";
    o.password = std::move(password);
    return NewOutbound(rt.ctx, nullptr, std::make_shared<CaptureLogger>(), "http-out", o);
  };
  Socksaddr echo_addr(*IPAddr::Parse("127.0.0.1"), echo.TcpPort());

  auto good = make("s3cret");
  ASSERT_TRUE(good);
  auto conn = Await(exec, (*good)->DialContext(rt.ctx, "tcp", echo_addr));
  ASSERT_TRUE(conn) << conn.error().Text();
  auto got = Exchange(*conn, "through tinyproxy");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "through tinyproxy");
  (*conn)->Close();

  auto bad = make("wrong");
  ASSERT_TRUE(bad);
  auto refused = Await(exec, (*bad)->DialContext(rt.ctx, "tcp", echo_addr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "unexpected status: 401 Unauthorized");
}

}  // namespace
}  // namespace corvane::http
