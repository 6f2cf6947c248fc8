// curl through the mixed and http inbounds with TLS: an HTTPS proxy, in every
// client-authentication mode, with no client certificate, a trusted one and
// one from another authority.
#include <gtest/gtest.h>

#include "engine/protocol/http/inbound.h"
#include "engine/protocol/mixed/inbound.h"
#include "engine/testing/base.h"
#include "engine/testing/logger.h"
#include "engine/testing/routers.h"
#include "engine/testing/runtime.h"

namespace corvane::mixed {
namespace {

using namespace corvane::testing;
namespace testing = corvane::testing;
using option::ClientAuthType;

// Serves both inbound types because their New functions take the same arguments and options.
// Returns null if New fails. A failed Start is recorded as a test failure, but the inbound is
// still returned.
template <typename In>
std::shared_ptr<In> StartInbound(Runtime& rt, std::shared_ptr<adapter::ConnectionRouterEx> router,
                                 std::shared_ptr<log::ContextLogger> logger, const Pem& server, const Pem& ca,
                                 ClientAuthType mode) {
  HTTPMixedInboundOptions o;
  o.listen.listen = *IPAddr::Parse("127.0.0.1");
  option::InboundTLSOptions tls;
  tls.enabled = true;
  tls.certificate = Lines(server.cert);
  tls.key = Lines(server.key);
  tls.client_authentication = mode;
  // Every mode but kNo is given `ca` as the authority for client certificates. Whether a
  // certificate from another authority is then refused depends on the mode, as the case table
  // below spells out.
  if (mode != ClientAuthType::kNo) tls.client_certificate = Lines(ca.cert);
  o.tls.tls = tls;
  auto in = In::New(rt.ctx, std::move(router), std::move(logger), "tls-in", o);
  EXPECT_TRUE(in) << in.error().Text();
  if (!in) return nullptr;
  EXPECT_FALSE((*in)->Start(adapter::StartStateStart));
  return *in;
}

TEST(TlsProxyPeerTest, CurlThroughAnHttpsProxyInEveryClientAuthMode) {
  if (testing::Run("command -v curl python3").first != 0) GTEST_SKIP() << "curl or python3 missing";
  TempDir dir;
  dir.File("hello.txt", "hello over tls\n");
  // The port is chosen before the server starts because python takes it as an argument. Waiting
  // for the listener keeps the first curl from running too early.
  uint16_t web_port = FreePort();
  PeerProcess web({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path.string(),
                   std::to_string(web_port)});
  ASSERT_TRUE(web.WaitListening(web_port));

  Authority ca;
  // A second root, so that the leaf it signs does not chain to `ca`, the only authority the
  // inbounds are given.
  Authority stranger("Other Root");
  // curl checks the proxy's certificate against the host in the proxy URL, so this leaf is issued
  // for 127.0.0.1.
  Pem server = ca.Leaf("127.0.0.1");
  Pem trusted = ca.Leaf("alice", true);
  Pem untrusted = stranger.Leaf("mallory", true);
  // curl takes certificates and keys as file names, so they are written to the temporary directory
  // first.
  std::string ca_file = dir.File("ca.pem", ca.ca().cert);
  std::string trusted_cert = dir.File("alice.pem", trusted.cert),
              trusted_key = dir.File("alice.key", trusted.key);
  std::string untrusted_cert = dir.File("mallory.pem", untrusted.cert),
              untrusted_key = dir.File("mallory.key", untrusted.key);

  Runtime rt;
  auto logger = std::make_shared<CaptureLogger>();
  auto router = std::make_shared<DirectTestRouter>(rt.io);
  const std::string url = "http://127.0.0.1:" + std::to_string(web_port) + "/hello.txt";
  enum Client { kNone, kTrusted, kUntrusted };
  // kRequireAny wants some certificate but accepts the stranger's, while kVerifyIfGiven accepts
  // having none but refuses the stranger's. Five modes, two inbound types, three clients and two
  // request forms make 60 curl runs.
  struct Case {
    ClientAuthType mode;
    bool none, trusted, untrusted;  // whether each client gets through
  } cases[] = {
      {ClientAuthType::kNo, true, true, true},
      {ClientAuthType::kRequest, true, true, true},
      {ClientAuthType::kRequireAny, false, true, true},
      {ClientAuthType::kVerifyIfGiven, true, true, false},
      {ClientAuthType::kRequireAndVerify, false, true, false},
  };
  for (const auto& c : cases) {
    for (bool http_only : {false, true}) {
      std::shared_ptr<common::ProxyInbound> in;
      if (http_only) {
        in = StartInbound<http::Inbound>(rt, router, logger, server, ca.ca(), c.mode);
      } else {
        in = StartInbound<Inbound>(rt, router, logger, server, ca.ca(), c.mode);
      }
      ASSERT_TRUE(in);
      std::string proxy = "--proxy https://127.0.0.1:" + std::to_string(in->GetListener()->TCPAddr().port) +
                          " --proxy-cacert " + ca_file;
      for (Client client : {kNone, kTrusted, kUntrusted}) {
        std::string auth =
            client == kTrusted     ? " --proxy-cert " + trusted_cert + " --proxy-key " + trusted_key
            : client == kUntrusted ? " --proxy-cert " + untrusted_cert + " --proxy-key " + untrusted_key
                                   : "";
        // Picks the column for this client: kVerifyIfGiven with kUntrusted reads `untrusted`,
        // which is false, so both request forms must fail.
        bool want = client == kNone ? c.none : client == kTrusted ? c.trusted : c.untrusted;
        // With -p curl opens a CONNECT tunnel even for an http URL. Without it, curl sends the
        // proxy an ordinary GET that carries the full URL.
        for (const char* form : {"", "-p "}) {
          SCOPED_TRACE(std::string(http_only ? "http" : "mixed") + " mode " +
                       std::to_string(static_cast<int>(c.mode)) + " client " + std::to_string(client) +
                       (form[0] ? " connect" : " forwarding"));
          // -f turns an HTTP status of 400 or above into a non-zero exit, so an error page from
          // the proxy does not count as getting through.
          auto [status, out] =
              testing::Run("curl -sf --max-time 5 " + std::string(form) + proxy + auth + " " + url);
          if (want) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(out, "hello over tls\n");
          } else {
            // Any failure code will do. In TLS 1.3 a client can finish its side of the handshake
            // before the server refuses its certificate, so the error may surface at different
            // stages.
            EXPECT_NE(status, 0);
          }
        }
      }
      in->Close();
    }
  }
}

}  // namespace
}  // namespace corvane::mixed
