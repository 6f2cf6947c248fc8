/*
 * Drives client and server TLS sessions against each other in memory and checks what comes out:
 * secrets, negotiated protocol, errors, tickets and early data. Wire points a session's callbacks
 * at an Endpoint, where outgoing handshake bytes queue up and secrets are stored, and Pump carries
 * the queued bytes to the other side through Provide. A test builds contexts, creates both
 * sessions, starts the client alone and then pumps until nothing moves or a side fails. Because
 * callbacks write into the Endpoint by reference, it has to stay at one address while its session
 * runs.
 */
#include "quic/tls.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <map>

#include "quic/testing/cert.h"
#include "quic/transport_params.h"

namespace tarvo::quic {
namespace {

// Two sessions wired back to back: each side's outgoing handshake bytes are
// queued per level and fed to the other side.
struct Endpoint {
  std::unique_ptr<TlsSession> tls;
  std::deque<std::pair<Level, std::vector<uint8_t>>> out;
  // Per level, first is the secret this endpoint reads with and second the one it writes with, so
  // one side's first is compared with the other side's second.
  std::map<Level, std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> secrets;
  std::map<Level, CipherSuite> suites;
  std::optional<TransportError> error;
};

// The callbacks keep a reference to e, so an Endpoint must not be moved or destroyed while a
// session wired to it can still call them.
TlsSession::Callbacks Wire(Endpoint& e) {
  TlsSession::Callbacks cb;
  cb.send = [&e](Level l, std::span<const uint8_t> d) {
    e.out.emplace_back(l, std::vector<uint8_t>(d.begin(), d.end()));
  };
  cb.secrets = [&e](Level l, CipherSuite s, std::span<const uint8_t> r, std::span<const uint8_t> w) {
    e.suites[l] = s;
    // One direction may arrive alone, with the other span empty. Skipping the empty one keeps a
    // secret stored by an earlier call for the same level from being wiped.
    if (!r.empty()) e.secrets[l].first.assign(r.begin(), r.end());
    if (!w.empty()) e.secrets[l].second.assign(w.begin(), w.end());
  };
  return cb;
}

// Encoded transport parameters for one side. Only a server sets original_dcid, which QUIC does not
// let a client send. The datagram size of 1200 is read back by the suite test to prove the
// parameters crossed the handshake.
std::vector<uint8_t> Params(bool server) {
  TransportParams p;
  p.initial_scid = ConnectionId::Random(8);
  if (server) p.original_dcid = ConnectionId::Random(8);
  p.initial_max_data = 1 << 20;
  p.max_datagram_frame_size = 1200;
  return EncodeTransportParams(p);
}

// Moves messages until both sides are quiet or one fails.
void Pump(Endpoint& a, Endpoint& b) {
  // Each round drains a's queue into b, then b's into a, so replies produced in the first half
  // travel in the second. The limit of 20 rounds ends the loop even if the two sides never stop
  // answering each other.
  for (int round = 0; round < 20; ++round) {
    bool moved = false;
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      // A side that has failed is fed nothing more. This also protects its error, since the result
      // of another Provide would overwrite it.
      while (!from->out.empty() && !to->error) {
        // The message is moved into locals before the pop, which destroys the queue's front
        // element.
        auto [level, data] = std::move(from->out.front());
        from->out.pop_front();
        to->error = to->tls->Provide(level, data);
        moved = true;
      }
    }
    if (!moved || a.error || b.error) return;
  }
}

struct Pair {
  Endpoint client, server;
};

// Runs one connection from fresh contexts and returns both ends for inspection, whether or not it
// succeeded. Early data stays off, as neither Create call passes that argument. Tests that need
// two connections on the same contexts build their sessions themselves.
std::unique_ptr<Pair> Handshake(TlsConfig cc, TlsConfig sc, std::span<const uint8_t> resume = {}) {
  // Allocated on the heap so that both Endpoints keep their addresses when the pair is returned;
  // the callbacks refer to them.
  auto p = std::make_unique<Pair>();
  auto sctx = TlsContext::Create(true, sc);
  auto cctx = TlsContext::Create(false, cc);
  EXPECT_TRUE(sctx) << sctx.error().Text();
  EXPECT_TRUE(cctx) << cctx.error().Text();
  auto s = TlsSession::Create(*sctx, Wire(p->server), Params(true));
  auto c = TlsSession::Create(*cctx, Wire(p->client), Params(false), resume);
  EXPECT_TRUE(s && c);
  p->server.tls = std::move(*s);
  p->client.tls = std::move(*c);
  // Only the client starts. The server acts when Pump hands it the ClientHello.
  p->client.error = p->client.tls->Start();
  Pump(p->client, p->server);
  return p;
}

// One generated certificate serves as the server's identity and as the client's only root, so
// configurations from the same Certs trust each other. Tests use a second instance to get a
// certificate the first one's client must reject.
struct Certs {
  testing::TestCert cert = testing::MakeTestCert();
  TlsConfig Server() const {
    TlsConfig c;
    c.alpn = {"h3", "hq-interop"};
    c.certificate_pem = cert.cert_pem;
    c.key_pem = cert.key_pem;
    return c;
  }
  TlsConfig Client() const {
    TlsConfig c;
    c.server_name = "localhost";
    c.alpn = {"h3"};
    c.root_pem = cert.cert_pem;
    return c;
  }
};

TEST(Tls, HandshakeInstallsMatchingSecretsForEverySuite) {
  Certs certs;
  for (const char* suite :
       {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    auto cc = certs.Client();
    // Only the client is narrowed. The server keeps its defaults, so the handshake completes only
    // if those include the suite under test.
    cc.cipher_suites = {suite};
    auto p = Handshake(cc, certs.Server());
    ASSERT_FALSE(p->client.error) << p->client.error->reason;
    ASSERT_FALSE(p->server.error) << p->server.error->reason;
    EXPECT_TRUE(p->client.tls->complete()) << suite;
    EXPECT_TRUE(p->server.tls->complete()) << suite;
    EXPECT_EQ(p->client.tls->alpn(), "h3");
    EXPECT_EQ(p->server.tls->alpn(), "h3");
    // The Initial level is left out because QUIC derives those keys from a connection ID, not from
    // the handshake. Early is left out because no 0-RTT is offered here.
    for (Level l : {Level::kHandshake, Level::kApplication}) {
      // What one side writes with, the other reads with.
      EXPECT_EQ(p->client.secrets[l].second, p->server.secrets[l].first) << suite;
      EXPECT_EQ(p->client.secrets[l].first, p->server.secrets[l].second) << suite;
      EXPECT_FALSE(p->client.secrets[l].first.empty());
    }
    CipherSuite want = std::string(suite) == "TLS_AES_256_GCM_SHA384"   ? CipherSuite::kAes256Gcm
                       : std::string(suite) == "TLS_AES_128_GCM_SHA256" ? CipherSuite::kAes128Gcm
                                                                        : CipherSuite::kChaCha20Poly1305;
    EXPECT_EQ(p->client.suites[Level::kApplication], want);
    // A TLS 1.3 traffic secret is as long as the suite's hash: 48 bytes for the SHA-384 suite, 32
    // for the two SHA-256 ones.
    EXPECT_EQ(p->client.secrets[Level::kApplication].first.size(), HashSize(want));
    // Each side sees the other's transport parameters.
    TransportParams tp;
    // The flag says whether the parameters came from a server: true for what the client received,
    // false for what the server received. A false result means they decoded without error.
    EXPECT_FALSE(DecodeTransportParams(p->client.tls->peer_params(), true, tp));
    EXPECT_EQ(tp.max_datagram_frame_size, 1200u);
    EXPECT_FALSE(DecodeTransportParams(p->server.tls->peer_params(), false, tp));
  }
}

TEST(Tls, FailuresBecomeCryptoErrors) {
  Certs certs;
  Certs other;
  struct Case {
    const char* name;
    TlsConfig client;
    uint64_t code;  // 0x100 + alert
  };
  auto untrusted = certs.Client();
  untrusted.root_pem = other.cert.cert_pem;
  auto wrong_name = certs.Client();
  wrong_name.server_name = "example.test";
  auto no_alpn = certs.Client();
  no_alpn.alpn = {"something-else"};
  // A code of 0 means the exact alert is not pinned and only the range 0x100 to 0x1ff is checked.
  // The ALPN case expects 0x100 + 120 = 0x178, where 120 is the TLS alert no_application_protocol.
  std::vector<Case> cases = {
      {"untrusted root", untrusted, 0},
      {"wrong name", wrong_name, 0},
      {"no common alpn", no_alpn, 0x100 + 120},
  };
  for (auto& c : cases) {
    auto p = Handshake(c.client, certs.Server());
    // Either end may be the one to detect the problem, and Pump stops at the first failure, so the
    // error is taken from whichever side has it.
    auto err = p->client.error ? p->client.error : p->server.error;
    ASSERT_TRUE(err) << c.name;
    EXPECT_GE(err->code, 0x100u) << c.name;
    EXPECT_LT(err->code, 0x200u) << c.name;
    if (c.code) {
      EXPECT_EQ(err->code, c.code) << c.name;
    }
    EXPECT_FALSE(p->client.tls->complete()) << c.name;
  }
  // Insecure skips verification of an untrusted certificate.
  untrusted.insecure = true;
  // The root is still the other certificate, so the insecure flag alone makes this handshake
  // succeed where the first case failed.
  auto p = Handshake(untrusted, certs.Server());
  EXPECT_FALSE(p->client.error);
  EXPECT_TRUE(p->client.tls->complete());
}

// Without roots of its own a client trusts the system's, found as OpenSSL
// finds them: the bundle SSL_CERT_FILE names is taken, and the certificate
// outside it is not.
TEST(Tls, SystemRootsFollowTheBundleVariable) {
  Certs certs;
  // A writable array, since mkstemp replaces the X characters in place with the name it picked.
  char path[] = "/tmp/quic-roots-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, certs.cert.cert_pem.data(), certs.cert.cert_pem.size()),
            static_cast<ssize_t>(certs.cert.cert_pem.size()));
  close(fd);
  const char* before = std::getenv("SSL_CERT_FILE");
  // Copied before setenv runs, because the pointer from getenv may not stay valid once the
  // environment changes.
  const std::string saved = before ? before : "";
  auto client = certs.Client();
  client.root_pem.clear();
  // Set before Handshake, which creates the client's context and session, so the variable is in
  // place for both.
  setenv("SSL_CERT_FILE", path, 1);
  auto trusted = Handshake(client, certs.Server());
  EXPECT_FALSE(trusted->client.error);
  EXPECT_TRUE(trusted->client.tls->complete());
  Certs other;
  auto refused = Handshake(client, other.Server());
  EXPECT_TRUE(refused->client.error || refused->server.error);
  EXPECT_FALSE(refused->client.tls->complete());
  // Restores the earlier value, even an empty one, and removes the variable only if it was not set
  // before. Later tests in the process then see the environment unchanged.
  if (before) setenv("SSL_CERT_FILE", saved.c_str(), 1); else unsetenv("SSL_CERT_FILE");
  unlink(path);
}

// Every case must already fail in TlsContext::Create, before any session exists.
TEST(Tls, BadConfigurationsAreRefused) {
  Certs certs;
  auto no_alpn = certs.Client();
  no_alpn.alpn.clear();
  auto old = certs.Client();
  // 0x0303 is TLS 1.2, below the 1.3 that QUIC requires.
  old.max_version = 0x0303;
  auto bad_suite = certs.Client();
  bad_suite.cipher_suites = {"TLS_AES_128_CCM_SHA256"};
  auto bad_curve = certs.Client();
  bad_curve.curves = {"P-192"};
  for (const auto& c : {no_alpn, old, bad_suite, bad_curve}) {
    EXPECT_FALSE(TlsContext::Create(false, c));
  }
  auto no_cert = certs.Server();
  // With self_signed left false, a server without a certificate has nothing to present.
  no_cert.certificate_pem.clear();
  no_cert.key_pem.clear();
  EXPECT_FALSE(TlsContext::Create(true, no_cert));
  auto garbage = certs.Server();
  garbage.key_pem = "not a key";
  EXPECT_FALSE(TlsContext::Create(true, garbage));
}

TEST(Tls, CurvesAreHonoured) {
  Certs certs;
  for (const char* curve : {"X25519", "P-256", "P-384"}) {
    auto cc = certs.Client();
    // The client offers a single curve, so completing shows that both ends support it; there is no
    // other to fall back on.
    cc.curves = {curve};
    auto p = Handshake(cc, certs.Server());
    EXPECT_FALSE(p->client.error) << curve;
    EXPECT_TRUE(p->server.tls->complete()) << curve;
  }
}

}  // namespace
}  // namespace tarvo::quic

namespace tarvo::quic {
namespace {

// Run 0 earns a ticket and run 1 resumes with it on the same two contexts. Resumption must work in
// all three cases, while early data is accepted only when both sides allow it.
TEST(Tls, TicketResumesWithEarlySecretsWhenBothSidesAllowThem) {
  struct Case {
    const char* name;
    bool client_early, server_early;
  };
  const Case cases[] = {
      {"both allow 0-rtt", true, true},
      {"server refuses 0-rtt", true, false},
      {"client does not offer 0-rtt", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Certs certs;
    auto sctx = TlsContext::Create(true, certs.Server());
    auto cctx = TlsContext::Create(false, certs.Client());
    ASSERT_TRUE(sctx && cctx);
    std::vector<uint8_t> ticket;
    for (int run = 0; run < 2; ++run) {
      Pair p;
      // The first connection always allows early data, so the ticket does.
      auto s = TlsSession::Create(*sctx, Wire(p.server), Params(true), {}, run == 0 || c.server_early);
      // The ticket is empty in run 0, so that connection is a full handshake and carries no early
      // data even when client_early is true.
      auto cl = TlsSession::Create(*cctx, Wire(p.client), Params(false), ticket, c.client_early);
      ASSERT_TRUE(s && cl);
      p.server.tls = std::move(*s);
      p.client.tls = std::move(*cl);
      p.client.error = p.client.tls->Start();
      Pump(p.client, p.server);
      ASSERT_FALSE(p.client.error) << p.client.error->reason;
      ASSERT_FALSE(p.server.error) << p.server.error->reason;
      ASSERT_TRUE(p.client.tls->complete());
      if (run == 0) {
        EXPECT_FALSE(p.client.tls->resumed());
        EXPECT_FALSE(p.client.tls->early_data_accepted());
        // Copied out, because the session that owns the ticket is destroyed with p at the end of
        // this iteration.
        ticket = p.client.tls->ticket();
        ASSERT_FALSE(ticket.empty());
        continue;
      }
      EXPECT_TRUE(p.client.tls->resumed());
      EXPECT_TRUE(p.server.tls->resumed());
      bool accepted = c.client_early && c.server_early;
      EXPECT_EQ(p.client.tls->early_data_accepted(), accepted);
      EXPECT_EQ(p.server.tls->early_data_accepted(), accepted);
      // The client gets its early write secret as soon as it offers 0-RTT, before it knows the
      // answer. When the server refuses, the client therefore holds one while the server has no
      // matching read secret.
      EXPECT_EQ(p.client.secrets[Level::kEarly].second.empty(), !c.client_early);
      EXPECT_EQ(p.server.secrets[Level::kEarly].first.empty(), !accepted);
      if (accepted) {
        // 0-RTT keys: the client writes with what the server reads with.
        EXPECT_EQ(p.client.secrets[Level::kEarly].second, p.server.secrets[Level::kEarly].first);
      }
    }
  }
}

}  // namespace
}  // namespace tarvo::quic

namespace tarvo::quic {
namespace {

// A session that allows early data.
std::unique_ptr<TlsSession> Early(std::shared_ptr<TlsContext> ctx, Endpoint& e, bool server,
                                  std::span<const uint8_t> ticket = {}) {
  auto s = TlsSession::Create(std::move(ctx), Wire(e), Params(server), ticket, true);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

TEST(Tls, ReplayedClientHelloGetsNoEarlyData) {
  Certs certs;
  auto sctx = TlsContext::Create(true, certs.Server());
  auto cctx = TlsContext::Create(false, certs.Client());
  ASSERT_TRUE(sctx && cctx);
  // A ticket that allows early data.
  std::vector<uint8_t> ticket;
  {
    Pair p;
    p.server.tls = Early(*sctx, p.server, true);
    p.client.tls = Early(*cctx, p.client, false);
    p.client.error = p.client.tls->Start();
    Pump(p.client, p.server);
    ticket = p.client.tls->ticket();
    ASSERT_FALSE(ticket.empty());
  }
  Endpoint client;
  client.tls = Early(*cctx, client, false, ticket);
  // Start is called without pumping, so the ClientHello stays in the queue and can be copied and
  // delivered twice.
  ASSERT_FALSE(client.tls->Start());
  ASSERT_FALSE(client.out.empty());
  auto hello = client.out.front();
  // The same ClientHello reaches two server sessions: only the first may
  // take its early data.
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "original" : "replay");
    Endpoint server;
    // Both server sessions are new but share sctx, so the second can recognise the hello only
    // through something that outlives a single session.
    server.tls = Early(*sctx, server, true);
    server.error = server.tls->Provide(hello.first, hello.second);
    // A replay is not an error: the server goes on with the handshake and only declines the early
    // data, installing no early read secret.
    ASSERT_FALSE(server.error) << server.error->reason;
    EXPECT_EQ(server.tls->early_data_accepted(), first);
    EXPECT_EQ(server.secrets[Level::kEarly].first.empty(), !first);
  }
}

}  // namespace
}  // namespace tarvo::quic
