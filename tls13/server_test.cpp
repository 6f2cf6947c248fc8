/*
 * Runs the server against this library's own client and against libssl, with no sockets: a pump
 * carries each side's output to the other until neither has more to say. ServeWith and TrustOf
 * build a matching pair of configurations from one self-signed identity, and the tests change one
 * side or the other before starting. Outcomes are judged by the error texts from both ends, the
 * negotiated values and, after success, application data sent both ways.
 */
#include "tls13/server.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "base/testing/text.h"
#include "tls13/alert.h"
#include "tls13/client.h"
#include "tls13/testing/certs.h"

namespace tarvo::tls13 {
namespace {

using tarvo::testing::Bytes;
using testing::Identity;
using testing::SelfSigned;

// The callback holds its own copies of the chain and key, and answers any hello with them,
// whatever name it asks for.
ServerConfig ServeWith(const Identity& id) {
  ServerConfig c;
  c.get_certificate = [chain = id.chain, key = id.key](const ClientHello&) -> Result<ServerCertificate> {
    return ServerCertificate{chain, key};
  };
  return c;
}

// The roots come from the same identity that the server presents, so verification succeeds unless
// a test changes something.
ClientConfig TrustOf(const Identity& id) {
  ClientConfig c;
  c.server_name = "localhost";
  c.chain.roots = id.roots;
  return c;
}

// The first error each end returned from Feed; an unset one converts to false.
struct Ends {
  Error client, server;
};

// Moves bytes between our two ends until both are quiet.
Ends Pump(Client& c, Server& s) {
  // An end that has failed is fed nothing more, but its output is still taken. That is how the
  // alert of a refusing server reaches the client.
  Ends r;
  for (int round = 0; round < 50; ++round) {
    auto to_server = c.TakeOutput();
    if (!to_server.empty() && !r.server) r.server = s.Feed(to_server);
    auto to_client = s.TakeOutput();
    if (!to_client.empty() && !r.client) r.client = c.Feed(to_client);
    if (to_server.empty() && to_client.empty()) return r;
  }
  // Fifty rounds without silence means the two ends are answering each other endlessly; it is
  // reported as the client's error so that the caller's checks fail.
  r.client = Errorf("no end to the exchange");
  return r;
}

// Needs a finished handshake. Both writes are queued before pumping, so the two directions are
// tested in the same exchange.
void ExpectDataFlows(Client& c, Server& s) {
  ASSERT_FALSE(c.Write(Bytes("ping")));
  ASSERT_FALSE(s.Write(Bytes("pong")));
  auto r = Pump(c, s);
  ASSERT_FALSE(r.client) << r.client.Text();
  ASSERT_FALSE(r.server) << r.server.Text();
  auto a = s.TakeApplicationData(), b = c.TakeApplicationData();
  EXPECT_EQ(std::string(a.begin(), a.end()), "ping");
  EXPECT_EQ(std::string(b.begin(), b.end()), "pong");
}

// Each case gives the server a single suite and a single group, so the results can be compared
// with element 0 of each list.
TEST(Tls13Server, ServesOurClientWithEachKeySuiteAndGroup) {
  struct Case {
    const char* key;
    std::vector<CipherSuite> server_suites;
    std::vector<uint16_t> server_groups;
    // True where the client's first hello has no share for the server's only group, which forces a
    // HelloRetryRequest.
    bool retried;
  };
  const Case cases[] = {
      {"P-256", {CipherSuite::kAes128Gcm}, {group::kX25519}, false},
      {"RSA", {CipherSuite::kAes256Gcm}, {group::kSecp256r1}, true},
      {"RSA-PSS", {CipherSuite::kChaCha20Poly1305}, {group::kSecp384r1}, true},
      {"ED25519", {CipherSuite::kAes128Gcm}, {group::kX25519}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    auto id = SelfSigned(tc.key);
    auto sc = ServeWith(id);
    sc.suites = tc.server_suites;
    sc.groups = tc.server_groups;
    Server server(sc);
    Client client(TrustOf(id));
    ASSERT_FALSE(client.Start());
    auto r = Pump(client, server);
    ASSERT_FALSE(r.client) << r.client.Text();
    ASSERT_FALSE(r.server) << r.server.Text();
    EXPECT_TRUE(server.handshake_complete());
    EXPECT_EQ(server.suite(), tc.server_suites[0]);
    EXPECT_EQ(client.group(), tc.server_groups[0]);
    EXPECT_EQ(server.hello_retried(), tc.retried);
    EXPECT_EQ(client.hello_retried(), tc.retried);
    ASSERT_NE(server.client_hello(), nullptr);
    EXPECT_EQ(server.client_hello()->server_name, "localhost");
    ExpectDataFlows(client, server);
  }
}

// Each case breaks one part of a working pair of configurations, and the server must stop with the
// error for that part.
TEST(Tls13Server, RefusesWhatItCannotServe) {
  auto id = SelfSigned("P-256");
  struct Case {
    const char* name;
    // Applied to fresh configurations for each case, so changes do not carry over.
    std::function<void(ServerConfig&, ClientConfig&)> change;
    const char* server_error;
  };
  const Case cases[] = {
      {"no common suite",
       [](ServerConfig& s, ClientConfig& c) {
         s.suites = {CipherSuite::kAes256Gcm};
         c.suites = {CipherSuite::kAes128Gcm};
       },
       "tls: no cipher suite supported by both client and server"},
      {"no common group",
       [](ServerConfig& s, ClientConfig&) {
         // With this as the only group the server finds neither a share to use nor a group to ask
         // for, so it refuses instead of sending a retry.
         s.groups = {group::kSecp521r1};
       },
       "tls: no ECDHE curve supported by both client and server"},
      {"no common protocol",
       [](ServerConfig& s, ClientConfig& c) {
         s.alpn = {"h2"};
         c.alpn = {"http/1.1"};
       },
       "tls: client requested unsupported application protocols"},
      {"no signature the key can make",
       [](ServerConfig&, ClientConfig& c) { c.signature_schemes = {scheme::kEd25519}; },
       "tls: peer doesn't support any of the certificate's signature algorithms"},
      {"no certificate", [](ServerConfig& s, ClientConfig&) { s.get_certificate = [](const ClientHello&) -> Result<ServerCertificate> { return Errorf("no certificate for that name"); }; },
       "no certificate for that name"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto sc = ServeWith(id);
    auto cc = TrustOf(id);
    tc.change(sc, cc);
    Server server(sc);
    Client client(cc);
    ASSERT_FALSE(client.Start());
    auto r = Pump(client, server);
    EXPECT_EQ(r.server.Text(), tc.server_error);
    // The client hears an alert, not silence.
    EXPECT_EQ(r.client.Text().rfind("remote error: tls: ", 0), 0u) << r.client.Text();
  }
}

// The two lists hold the same protocols in opposite order, so "h2" can win only if the server's
// order decides.
TEST(Tls13Server, PicksItsOwnPreferredProtocol) {
  auto id = SelfSigned("P-256");
  auto sc = ServeWith(id);
  sc.alpn = {"h2", "http/1.1"};
  auto cc = TrustOf(id);
  cc.alpn = {"http/1.1", "h2"};
  Server server(sc);
  Client client(cc);
  ASSERT_FALSE(client.Start());
  auto r = Pump(client, server);
  ASSERT_FALSE(r.server) << r.server.Text();
  EXPECT_EQ(server.negotiated_protocol(), "h2");
  EXPECT_EQ(client.negotiated_protocol(), "h2");
}

// Crosses the authentication modes with what the client holds: nothing, a certificate the server
// has a root for, or one it does not.
TEST(Tls13Server, ClientAuthenticationModes) {
  auto id = SelfSigned("P-256");
  auto trusted = SelfSigned("P-256");
  auto stranger = SelfSigned("ED25519");
  enum Sent { kNothing, kTrusted, kStranger };
  struct Case {
    ClientAuth mode;
    Sent sent;
    const char* server_error;
  };
  // Expected from the modes that insist on a certificate when the client's list is empty.
  const char* kRequired = "tls: client didn't provide a certificate";
  // Expected only from the modes that verify; kRequest and kRequireAny let the same stranger
  // through.
  const char* kUnknown = "tls: failed to verify certificate: x509: self-signed certificate";
  const Case cases[] = {
      {ClientAuth::kNone, kTrusted, ""},
      {ClientAuth::kRequest, kNothing, ""},
      {ClientAuth::kRequest, kStranger, ""},
      {ClientAuth::kRequireAny, kNothing, kRequired},
      {ClientAuth::kRequireAny, kStranger, ""},
      {ClientAuth::kVerifyIfGiven, kNothing, ""},
      {ClientAuth::kVerifyIfGiven, kTrusted, ""},
      {ClientAuth::kVerifyIfGiven, kStranger, kUnknown},
      {ClientAuth::kRequireAndVerify, kNothing, kRequired},
      {ClientAuth::kRequireAndVerify, kTrusted, ""},
      {ClientAuth::kRequireAndVerify, kStranger, kUnknown},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << int(tc.mode) << " sent " << tc.sent);
    auto sc = ServeWith(id);
    sc.client_auth = tc.mode;
    // The server trusts only this identity for clients, separate from the one it presents itself.
    sc.client_chain.roots = trusted.roots;
    auto cc = TrustOf(id);
    const Identity* mine = tc.sent == kTrusted ? &trusted : tc.sent == kStranger ? &stranger : nullptr;
    if (mine != nullptr) {
      cc.certificate_chain = mine->chain;
      cc.private_key = mine->key;
    }
    Server server(sc);
    Client client(cc);
    ASSERT_FALSE(client.Start());
    auto r = Pump(client, server);
    EXPECT_EQ(r.server.Text(), tc.server_error);
    bool asked = tc.mode != ClientAuth::kNone;
    if (!r.server) {
      EXPECT_TRUE(server.handshake_complete());
      // With kNone the server never asks, so a client that holds a certificate still leaves this
      // list empty.
      EXPECT_EQ(server.peer_certificates().size(), asked && mine != nullptr ? 1u : 0u);
      ExpectDataFlows(client, server);
    }
  }
}

// kRequireAny does not check the chain against roots, so here the callback alone decides which
// certificate is acceptable.
TEST(Tls13Server, PinsSeeTheClientChain) {
  auto id = SelfSigned("P-256");
  auto mine = SelfSigned("P-256");
  auto sc = ServeWith(id);
  sc.client_auth = ClientAuth::kRequireAny;
  size_t seen = 0;
  sc.verify_peer = [&](const std::vector<std::vector<uint8_t>>& chain) {
    seen = chain.size();
    return chain[0] == mine.chain[0] ? Error() : Errorf("pin mismatch");
  };
  auto cc = TrustOf(id);
  cc.certificate_chain = mine.chain;
  cc.private_key = mine.key;
  Server server(sc);
  Client client(cc);
  ASSERT_FALSE(client.Start());
  auto r = Pump(client, server);
  // A mismatch would surface here as the server's error, while `seen` shows that the callback
  // really ran.
  EXPECT_FALSE(r.server) << r.server.Text();
  EXPECT_EQ(seen, 1u);
}

TEST(Tls13Server, KeyUpdatesAndCloseBothWays) {
  auto id = SelfSigned("P-256");
  Server server(ServeWith(id));
  Client client(TrustOf(id));
  ASSERT_FALSE(client.Start());
  ASSERT_FALSE(Pump(client, server).server);
  // `true` also asks the other end to change its keys, so the data that follows has to pass under
  // new keys in both directions.
  ASSERT_FALSE(server.UpdateKeys(true));
  ExpectDataFlows(client, server);
  ASSERT_FALSE(client.UpdateKeys(true));
  ExpectDataFlows(client, server);
  // Both ends close before any bytes move, so the two closes cross and each end must still notice
  // the other's.
  ASSERT_FALSE(client.CloseWrite());
  ASSERT_FALSE(server.CloseWrite());
  auto r = Pump(client, server);
  EXPECT_FALSE(r.client);
  EXPECT_FALSE(r.server);
  EXPECT_TRUE(server.peer_closed());
  EXPECT_TRUE(client.peer_closed());
}

// libssl as the client, in memory.
struct LibSslClient {
  explicit LibSslClient(int max_version, X509_STORE* roots) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, max_version);
    // SSL_CTX_set_cert_store takes over a reference, so one is added first; otherwise freeing the
    // context would release the caller's store.
    X509_STORE_up_ref(roots);
    SSL_CTX_set_cert_store(ctx, roots);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ssl = SSL_new(ctx);
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    // The SSL object now owns both BIOs, which is why the destructor does not free them.
    SSL_set_bio(ssl, in, out);
    SSL_set_tlsext_host_name(ssl, "localhost");
    // The call above only sends the name to the server; this one makes libssl check the
    // certificate against it.
    SSL_set1_host(ssl, "localhost");
    SSL_set_connect_state(ssl);
  }
  ~LibSslClient() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  // Moves bytes between libssl's memory BIOs and the server until both are quiet, returning the
  // server's error if it has one. It also carries application data once the handshake is done.
  Error Pump(Server& s) {
    for (int round = 0; round < 50; ++round) {
      // The result is ignored because stopping to wait for more input is normal here; callers look
      // at the SSL state afterwards.
      SSL_do_handshake(ssl);
      std::vector<uint8_t> to_server(size_t(BIO_pending(out)));
      if (!to_server.empty()) BIO_read(out, to_server.data(), int(to_server.size()));
      if (!to_server.empty()) {
        if (auto e = s.Feed(to_server)) {
          // Delivers the server's alert and lets libssl read it before returning, so that a test
          // can examine the client's side of the failure too.
          auto alert = s.TakeOutput();
          BIO_write(in, alert.data(), int(alert.size()));
          SSL_do_handshake(ssl);
          return e;
        }
      }
      auto back = s.TakeOutput();
      if (!back.empty()) BIO_write(in, back.data(), int(back.size()));
      if (to_server.empty() && back.empty()) return {};
    }
    return Errorf("no end to the exchange");
  }
  SSL_CTX* ctx;
  SSL* ssl;
  BIO *in, *out;
};

TEST(Tls13Server, ServesLibSslAndRefusesItsTls12) {
  auto id = SelfSigned("P-256");
  {
    Server server(ServeWith(id));
    LibSslClient c(TLS1_3_VERSION, id.roots.get());
    ASSERT_FALSE(c.Pump(server));
    EXPECT_EQ(SSL_is_init_finished(c.ssl), 1);
    EXPECT_EQ(SSL_get_verify_result(c.ssl), X509_V_OK);
    // Only places the record in the outgoing BIO; the next Pump carries it to the server.
    ASSERT_EQ(SSL_write(c.ssl, "hi", 2), 2);
    ASSERT_FALSE(c.Pump(server));
    auto got = server.TakeApplicationData();
    EXPECT_EQ(std::string(got.begin(), got.end()), "hi");
  }
  {
    Server server(ServeWith(id));
    // Capped at TLS 1.2, the client does not offer 0x0304, so the server refuses its hello at the
    // version check.
    LibSslClient c(TLS1_2_VERSION, id.roots.get());
    EXPECT_EQ(c.Pump(server).Text(), "tls: client offered only unsupported versions");
    EXPECT_NE(SSL_get_error(c.ssl, SSL_do_handshake(c.ssl)), SSL_ERROR_NONE);
    unsigned long e = ERR_peek_last_error();
    // libssl's reason text names the alert it received, which shows that protocol_version was sent
    // and not just any failure.
    EXPECT_NE(std::string(ERR_reason_error_string(e)).find("protocol version"), std::string::npos);
    // The error queue belongs to the thread and peeking leaves it filled, so it is emptied for
    // whatever runs next.
    ERR_clear_error();
  }
}

}  // namespace
}  // namespace tarvo::tls13
