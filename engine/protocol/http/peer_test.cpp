/*
 * Dials an echo server through real proxies and expects the sent text to come back unchanged. Each
 * test writes configuration into a temporary directory, starts the peer processes on free loopback
 * ports and waits until they listen before it builds any outbound. The outbounds come from a small
 * local factory that varies only what the case is about: the password in one test, the port and
 * trusted root in the other. Refusals are expected from the dial, not from building the outbound.
 */
#include <gtest/gtest.h>

#include "engine/protocol/http/inbound.h"
#include "engine/protocol/http/outbound.h"
#include "engine/testing/base.h"
#include "engine/testing/coro.h"
#include "engine/testing/echo.h"
#include "engine/testing/logger.h"
#include "engine/testing/routers.h"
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
  // Declared before the process, so it is destroyed after it: the configuration and log files
  // outlive the PeerProcess that uses them.
  TempDir dir;
  uint16_t port = FreePort();
  std::string conf =
      dir.File("tinyproxy.conf", "Port " + std::to_string(port) +
                                     "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                     "Allow 127.0.0.1\nBasicAuth alice s3cret\nLogLevel Info\n");
  PeerProcess tinyproxy({"tinyproxy", "-d", "-c", conf}, (dir.path / "tinyproxy.log").string());
  // Dialing before the port is open would fail for the wrong reason. On a timeout the proxy's own
  // log is printed, as it usually names the cause.
  ASSERT_TRUE(tinyproxy.WaitListening(port)) << testing::Run("cat " + (dir.path / "tinyproxy.log").string()).second;

  Runtime rt;
  EchoServers echo;
  auto exec = rt.io->get_executor();
  // Only the password varies, so a different outcome between two outbounds can come only from the
  // credentials.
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

  // Building the outbound succeeds even with a wrong password; the proxy sees the credentials only
  // when a dial reaches it.
  auto bad = make("wrong");
  ASSERT_TRUE(bad);
  auto refused = Await(exec, (*bad)->DialContext(rt.ctx, "tcp", echo_addr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "unexpected status: 401 Unauthorized");
}

// The outbound over TLS: to tinyproxy behind stunnel, and to our own http
// inbound with TLS; a proxy whose certificate the outbound does not trust is
// refused at the handshake.
TEST(HTTPPeerTest, OverTlsToStunnelAndToOurInbound) {
  if (testing::Run("command -v tinyproxy stunnel").first != 0) GTEST_SKIP() << "tinyproxy or stunnel missing";
  TempDir dir;
  Authority ca;
  Pem server = ca.Leaf("proxy.test");
  uint16_t tiny_port = FreePort();
  // No BasicAuth here, so the outcome of a dial depends on TLS alone.
  std::string tiny_conf = dir.File("tinyproxy.conf", "Port " + std::to_string(tiny_port) +
                                                         "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                                         "Allow 127.0.0.1\nLogLevel Info\n");
  PeerProcess tinyproxy({"tinyproxy", "-d", "-c", tiny_conf}, (dir.path / "tinyproxy.log").string());
  uint16_t tls_port = FreePort();
  // stunnel ends TLS on tls_port and passes the plain bytes to tiny_port. Running in the
  // foreground keeps it the same process that PeerProcess started.
  std::string stunnel_conf = dir.File(
      "stunnel.conf", "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" + std::to_string(tls_port) +
                          "\nconnect = 127.0.0.1:" + std::to_string(tiny_port) +
                          "\ncert = " + dir.File("cert.pem", server.cert) +
                          "\nkey = " + dir.File("key.pem", server.key) + "\n");
  PeerProcess stunnel({"stunnel", stunnel_conf}, (dir.path / "stunnel.log").string());
  // Both ports are awaited, because stunnel can listen while tinyproxy behind it is not yet up.
  ASSERT_TRUE(WaitListening(tiny_port));
  ASSERT_TRUE(stunnel.WaitListening(tls_port)) << testing::Run("cat " + (dir.path / "stunnel.log").string()).second;

  Runtime rt;
  EchoServers echo;
  auto exec = rt.io->get_executor();
  HTTPMixedInboundOptions in_options;
  in_options.listen.listen = *IPAddr::Parse("127.0.0.1");
  option::InboundTLSOptions in_tls;
  in_tls.enabled = true;
  in_tls.certificate = Lines(server.cert);
  in_tls.key = Lines(server.key);
  in_options.tls.tls = in_tls;
  auto inbound = Inbound::New(rt.ctx, std::make_shared<DirectTestRouter>(rt.io),
                              std::make_shared<CaptureLogger>(), "http-tls-in", in_options);
  ASSERT_TRUE(inbound) << inbound.error().Text();
  ASSERT_FALSE((*inbound)->Start(adapter::StartStateStart));
  // The options set no port, so the one in use is read from the listener, which must come after
  // Start.
  uint16_t our_port = (*inbound)->GetListener()->TCPAddr().port;

  auto make = [&](uint16_t port, const std::string& root) {
    HTTPOutboundOptions o;
    o.server.server = "127.0.0.1";
    o.server.server_port = port;
    option::OutboundTLSOptions tls;
    tls.enabled = true;
    // The dial goes to a loopback address, so the name to check against the certificate is given
    // apart; it must match the name the leaf was issued for.
    tls.server_name = "proxy.test";
    tls.certificate = Lines(root);
    o.tls.tls = tls;
    return NewOutbound(rt.ctx, nullptr, std::make_shared<CaptureLogger>(), "http-tls-out", o);
  };
  Socksaddr echo_addr(*IPAddr::Parse("127.0.0.1"), echo.TcpPort());
  // Both proxies present the same certificate, so one set of steps serves for the two ports.
  for (auto [name, port] :
       {std::pair<const char*, uint16_t>{"stunnel and tinyproxy", tls_port}, {"our inbound", our_port}}) {
    SCOPED_TRACE(name);
    auto out = make(port, ca.ca().cert);
    ASSERT_TRUE(out) << out.error().Text();
    auto conn = Await(exec, (*out)->DialContext(rt.ctx, "tcp", echo_addr));
    ASSERT_TRUE(conn) << conn.error().Text();
    auto got = Exchange(*conn, "through a tls proxy");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "through a tls proxy");
    (*conn)->Close();

    // A second authority that did not sign the proxy's certificate. The outbound is still built;
    // only its dial must fail.
    auto distrusting = make(port, Authority("Other Root").ca().cert);
    ASSERT_TRUE(distrusting);
    EXPECT_FALSE(Await(exec, (*distrusting)->DialContext(rt.ctx, "tcp", echo_addr)));
  }
  (*inbound)->Close();
}

}  // namespace
}  // namespace corvane::http
