/*
 * Checks the SOCKS outbound against independent servers, danted and microsocks, run as child
 * processes on loopback. Each test skips itself when its program is not installed, otherwise
 * starts it on a free port, waits until it accepts connections and then sends data through it to
 * local echo servers. Danted covers TCP and UDP without credentials, microsocks covers the user
 * name and password exchange.
 */
#include <gtest/gtest.h>

#include "engine/adapter/service_map.h"
#include "engine/protocol/socks/outbound.h"
#include "engine/testing/base.h"
#include "engine/testing/coro.h"
#include "engine/testing/echo.h"
#include "engine/testing/logger.h"
#include "engine/testing/runtime.h"
#include "engine/testing/streams.h"

namespace corvane::socks {
namespace {

using namespace corvane::testing;
namespace testing = corvane::testing;

Socksaddr Loopback(uint16_t port) { return Socksaddr(*IPAddr::Parse("127.0.0.1"), port); }

// No version is set, so these tests also rely on the default being SOCKS5, as the "socks5:" error
// expected further down shows.
Result<std::shared_ptr<Outbound>> Make(Runtime& rt, uint16_t port, std::string user = "",
                                       std::string pass = "") {
  SOCKSOutboundOptions o;
  o.server.server = "127.0.0.1";
  o.server.server_port = port;
  o.username = std::move(user);
  o.password = std::move(pass);
  return NewOutbound(rt.ctx, nullptr, std::make_shared<CaptureLogger>(), "socks-out", o);
}

// danted without authentication: TCP CONNECT and UDP ASSOCIATE, both as a
// socket naming its peers and as a stream bound to one. Its username method
// checks system accounts, so credentials are tested against microsocks.
TEST(SocksPeerTest, Danted) {
  // The shell's "command -v" exits with a non-zero status when the program is not on the path.
  if (testing::Run("command -v danted").first != 0) GTEST_SKIP() << "danted missing";
  TempDir dir;
  uint16_t port = FreePort();
  // The rules admit loopback clients and relay to loopback only. udpreply is listed beside
  // udpassociate because danted checks the answers as a command of their own; without it the
  // echoes would be dropped.
  std::string conf = dir.File("danted.conf",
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
                                  "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 "
                                  "command: connect udpassociate udpreply }\n");
  // Declared after dir and so stopped before the directory that holds its configuration, pid file
  // and log is removed.
  PeerProcess danted({"danted", "-f", conf, "-p", (dir.path / "danted.pid").string()},
                     (dir.path / "danted.log").string());
  // The log is read only if the assertion fails, to show why danted did not come up.
  ASSERT_TRUE(WaitListening(port)) << testing::Run("cat " + (dir.path / "danted.log").string()).second;

  // Created after the peer was forked: a fork copies only the calling thread, and the child still
  // allocates memory and opens its log before exec, where a lock held by another thread would
  // block it.
  Runtime rt;
  EchoServers echo;
  auto out = Make(rt, port);
  ASSERT_TRUE(out) << out.error().Text();
  auto exec = rt.io->get_executor();

  auto conn = Await(exec, (*out)->DialContext(rt.ctx, "tcp", Loopback(echo.TcpPort())));
  ASSERT_TRUE(conn) << conn.error().Text();
  auto got = Exchange(*conn, "tcp through danted");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "tcp through danted");
  (*conn)->Close();

  Socksaddr udp_echo = Loopback(echo.UdpPort());
  auto socket = Await(exec, (*out)->ListenPacket(rt.ctx, udp_echo));
  ASSERT_TRUE(socket) << socket.error().Text();
  auto datagram = Exchange(*socket, "udp through danted", udp_echo);
  ASSERT_TRUE(datagram) << datagram.error().Text();
  EXPECT_EQ(datagram->payload, "udp through danted");
  // The reply must name the echo server, although the datagram came from danted's relay port.
  EXPECT_EQ(datagram->from.String(), udp_echo.String());
  (*socket)->Close();

  // The same UDP path as a stream: the peer is given once, in the dial.
  auto stream = Await(exec, (*out)->DialContext(rt.ctx, "udp", udp_echo));
  ASSERT_TRUE(stream) << stream.error().Text();
  got = Exchange(*stream, "connected udp through danted");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "connected udp through danted");
  (*stream)->Close();
}

// microsocks with a user: the right password tunnels, a wrong one gets the
// RFC 1929 refusal.
TEST(SocksPeerTest, MicrosocksCredentials) {
  if (testing::Run("command -v microsocks").first != 0) GTEST_SKIP() << "microsocks missing";
  uint16_t port = FreePort();
  PeerProcess microsocks(
      {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", "pa:ss"});
  // The probe only connects and closes again, so it needs no credentials.
  ASSERT_TRUE(microsocks.WaitListening(port));

  Runtime rt;
  EchoServers echo;
  auto exec = rt.io->get_executor();
  auto good = Make(rt, port, "alice", "pa:ss");
  ASSERT_TRUE(good);
  auto conn = Await(exec, (*good)->DialContext(rt.ctx, "tcp", Loopback(echo.TcpPort())));
  ASSERT_TRUE(conn) << conn.error().Text();
  auto got = Exchange(*conn, "tcp through microsocks");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "tcp through microsocks");
  (*conn)->Close();

  // Building accepts the wrong password, as nothing is sent until the dial.
  auto bad = Make(rt, port, "alice", "wrong");
  ASSERT_TRUE(bad);
  auto refused = Await(exec, (*bad)->DialContext(rt.ctx, "tcp", Loopback(echo.TcpPort())));
  ASSERT_FALSE(refused);
  // Our own inbound's refusal is expected to give this same text.
  EXPECT_EQ(refused.error().Text(), "socks5: incorrect user name or password");
}

}  // namespace
}  // namespace corvane::socks
