#include "tls13/client.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "base/testing/certs.h"
#include "base/testing/text.h"
#include "tls13/alert.h"
#include "tls13/testing/certs.h"

namespace tarvo::tls13 {
namespace {

using tarvo::testing::Bytes;
using testing::Identity;
using testing::SelfSigned;

// libssl as the server, over memory buffers: every byte goes through the
// test, so a handshake runs in one thread and fails the same way each time.
struct ServerOptions {
  int max_version = TLS1_3_VERSION;
  std::string cipher_list;  // TLS 1.2 suites
  std::string groups = "X25519:P-256:P-384";
  std::string suites;
  std::string alpn;  // selected when the client offers it
  bool require_client_cert = false;
  std::shared_ptr<X509_STORE> client_roots;
};

class MemoryServer {
 public:
  MemoryServer(const Identity& id, const ServerOptions& o) : alpn_(o.alpn) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, o.max_version);
    SSL_CTX_set_max_proto_version(ctx_, o.max_version);
    if (!o.cipher_list.empty()) SSL_CTX_set_cipher_list(ctx_, o.cipher_list.c_str());
    SSL_CTX_set1_groups_list(ctx_, o.groups.c_str());
    if (!o.suites.empty()) SSL_CTX_set_ciphersuites(ctx_, o.suites.c_str());
    X509* leaf = nullptr;
    const unsigned char* p = id.chain[0].data();
    leaf = d2i_X509(nullptr, &p, long(id.chain[0].size()));
    SSL_CTX_use_certificate(ctx_, leaf);
    X509_free(leaf);
    SSL_CTX_use_PrivateKey(ctx_, id.key.get());
    if (!alpn_.empty()) {
      SSL_CTX_set_alpn_select_cb(
          ctx_,
          [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
             void* arg) {
            auto* want = static_cast<std::string*>(arg);
            for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
              if (std::string(reinterpret_cast<const char*>(in + i + 1), in[i]) == *want) {
                *out = in + i + 1;
                *outlen = in[i];
                return SSL_TLSEXT_ERR_OK;
              }
            }
            return SSL_TLSEXT_ERR_NOACK;
          },
          &alpn_);
    }
    if (o.require_client_cert) {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      X509_STORE_up_ref(o.client_roots.get());
      SSL_CTX_set_cert_store(ctx_, o.client_roots.get());
    }
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
  }
  ~MemoryServer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  // Moves bytes both ways until neither side has more to say.
  Error Pump(Client& c) {
    for (int round = 0; round < 50; ++round) {
      auto out = c.TakeOutput();
      if (!out.empty()) BIO_write(in_, out.data(), int(out.size()));
      if (!SSL_is_init_finished(ssl_)) {
        SSL_do_handshake(ssl_);
      }
      char buf[65536];
      int n;
      while ((n = SSL_read(ssl_, buf, sizeof(buf))) > 0) received_.append(buf, size_t(n));
      std::vector<uint8_t> back(size_t(BIO_pending(out_)));
      if (!back.empty()) BIO_read(out_, back.data(), int(back.size()));
      ERR_clear_error();
      if (out.empty() && back.empty()) return {};
      if (!back.empty()) {
        if (auto e = c.Feed(back)) {
          // Let the alert reach the server.
          auto alert = c.TakeOutput();
          BIO_write(in_, alert.data(), int(alert.size()));
          SSL_do_handshake(ssl_);
          ERR_clear_error();
          return e;
        }
      }
    }
    return Errorf("no end to the exchange");
  }

  SSL* ssl() { return ssl_; }
  // What the server has to say, without the client hearing it.
  std::vector<uint8_t> Intercept() {
    std::vector<uint8_t> back(size_t(BIO_pending(out_)));
    if (!back.empty()) BIO_read(out_, back.data(), int(back.size()));
    return back;
  }
  void Receive(std::span<const uint8_t> data) {
    BIO_write(in_, data.data(), int(data.size()));
    SSL_do_handshake(ssl_);
    ERR_clear_error();
  }
  std::string& received() { return received_; }

 private:
  std::string alpn_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO *in_ = nullptr, *out_ = nullptr;
  std::string received_;
};

ClientConfig ConfigFor(const Identity& server) {
  ClientConfig c;
  c.server_name = "localhost";
  c.chain.roots = server.roots;
  return c;
}

// Data both ways after the handshake, as each test's last check.
void ExpectDataFlows(MemoryServer& server, Client& client) {
  server.received().clear();
  ASSERT_FALSE(client.Write(Bytes("ping")));
  ASSERT_FALSE(server.Pump(client));
  EXPECT_EQ(server.received(), "ping");
  ASSERT_EQ(SSL_write(server.ssl(), "pong", 4), 4);
  ASSERT_FALSE(server.Pump(client));
  auto got = client.TakeApplicationData();
  EXPECT_EQ(std::string(got.begin(), got.end()), "pong");
}

TEST(Tls13Client, CompletesWithEachCertificateKeyAndSuite) {
  struct Case {
    const char* key;
    const char* suites;
    CipherSuite want;
  };
  const Case cases[] = {
      {"P-256", "TLS_AES_128_GCM_SHA256", CipherSuite::kAes128Gcm},
      {"RSA", "TLS_AES_256_GCM_SHA384", CipherSuite::kAes256Gcm},
      {"RSA-PSS", "TLS_CHACHA20_POLY1305_SHA256", CipherSuite::kChaCha20Poly1305},
      {"ED25519", "TLS_AES_128_GCM_SHA256", CipherSuite::kAes128Gcm},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    auto id = SelfSigned(tc.key);
    MemoryServer server(id, {.suites = tc.suites});
    Client client(ConfigFor(id));
    ASSERT_FALSE(client.Start());
    auto e = server.Pump(client);
    ASSERT_FALSE(e) << e.Text();
    EXPECT_TRUE(client.handshake_complete());
    EXPECT_EQ(client.suite(), tc.want);
    EXPECT_EQ(client.group(), group::kX25519);
    EXPECT_FALSE(client.hello_retried());
    ExpectDataFlows(server, client);
  }
}

TEST(Tls13Client, RetriesWithTheGroupTheServerAsksFor) {
  auto id = SelfSigned("P-256");
  MemoryServer server(id, {.groups = "P-384"});
  Client client(ConfigFor(id));
  ASSERT_FALSE(client.Start());
  auto e = server.Pump(client);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_TRUE(client.hello_retried());
  EXPECT_EQ(client.group(), group::kSecp384r1);
  ExpectDataFlows(server, client);
}

TEST(Tls13Client, NoCommonGroupIsTheServersAlert) {
  auto id = SelfSigned("P-256");
  MemoryServer server(id, {.groups = "P-521"});
  Client client(ConfigFor(id));
  ASSERT_FALSE(client.Start());
  auto e = server.Pump(client);
  EXPECT_EQ(e.Text(), "remote error: tls: handshake failure");
}

TEST(Tls13Client, NegotiatesAlpn) {
  auto id = SelfSigned("P-256");
  MemoryServer server(id, {.alpn = "http/1.1"});
  auto config = ConfigFor(id);
  config.alpn = {"h2", "http/1.1"};
  Client client(config);
  ASSERT_FALSE(client.Start());
  ASSERT_FALSE(server.Pump(client));
  EXPECT_EQ(client.negotiated_protocol(), "http/1.1");
}

TEST(Tls13Client, ChecksTheServerChain) {
  auto id = SelfSigned("P-256");
  auto other = SelfSigned("P-256");
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> change;
    const char* want;  // empty: completes
  };
  const Case cases[] = {
      {"trusted", [](ClientConfig&) {}, ""},
      {"address literal", [](ClientConfig& c) { c.server_name = "127.0.0.1"; }, ""},
      {"unknown root", [&](ClientConfig& c) { c.chain.roots = other.roots; },
       "tls: failed to verify certificate: x509: self-signed certificate"},
      {"wrong name", [](ClientConfig& c) { c.server_name = "example.com"; },
       "tls: failed to verify certificate: x509: hostname mismatch"},
      {"the configuration's clock", [](ClientConfig& c) { c.chain.now = [] { return std::time(nullptr) + 3 * 86400; }; },
       "tls: failed to verify certificate: x509: certificate has expired"},
      {"insecure", [&](ClientConfig& c) {
         c.chain.roots = other.roots;
         c.insecure_skip_verify = true;
       }, ""},
      {"pin refused",
       [](ClientConfig& c) { c.verify_peer = [](const auto&) { return Errorf("pin mismatch"); }; }, "pin mismatch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MemoryServer server(id, {});
    auto config = ConfigFor(id);
    tc.change(config);
    Client client(config);
    ASSERT_FALSE(client.Start());
    auto e = server.Pump(client);
    EXPECT_EQ(e.Text(), tc.want);
    EXPECT_EQ(client.handshake_complete(), std::string(tc.want).empty());
    if (e) {
      // The server learns why.
      ASSERT_NE(e.As<AlertError>(), nullptr);
      EXPECT_FALSE(e.As<AlertError>()->remote());
    }
  }
}

TEST(Tls13Client, SendsItsCertificateWhenAsked) {
  auto id = SelfSigned("P-256");
  for (const char* key : {"P-256", "RSA", "ED25519"}) {
    SCOPED_TRACE(key);
    auto mine = SelfSigned(key);
    MemoryServer server(id, {.require_client_cert = true, .client_roots = mine.roots});
    auto config = ConfigFor(id);
    config.certificate_chain = mine.chain;
    config.private_key = mine.key;
    Client client(config);
    ASSERT_FALSE(client.Start());
    auto e = server.Pump(client);
    ASSERT_FALSE(e) << e.Text();
    ExpectDataFlows(server, client);
    X509* peer = SSL_get1_peer_certificate(server.ssl());
    EXPECT_NE(peer, nullptr);
    X509_free(peer);
  }
  // Without one we send an empty list and the server ends the handshake.
  MemoryServer server(id, {.require_client_cert = true, .client_roots = id.roots});
  Client client(ConfigFor(id));
  ASSERT_FALSE(client.Start());
  EXPECT_EQ(server.Pump(client).Text(), "remote error: tls: certificate required");
  EXPECT_FALSE(SSL_is_init_finished(server.ssl()));
}

TEST(Tls13Client, FollowsKeyUpdatesBothWays) {
  auto id = SelfSigned("P-256");
  MemoryServer server(id, {});
  Client client(ConfigFor(id));
  ASSERT_FALSE(client.Start());
  ASSERT_FALSE(server.Pump(client));
  // The server updates and asks us to: we answer with our own update.
  ASSERT_EQ(SSL_key_update(server.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
  ASSERT_EQ(SSL_write(server.ssl(), "after", 5), 5);
  ASSERT_FALSE(server.Pump(client));
  auto got = client.TakeApplicationData();
  EXPECT_EQ(std::string(got.begin(), got.end()), "after");
  ExpectDataFlows(server, client);
  // Ours, unasked.
  ASSERT_FALSE(client.UpdateKeys(false));
  ExpectDataFlows(server, client);
}

TEST(Tls13Client, CloseNotifyBothWays) {
  auto id = SelfSigned("P-256");
  MemoryServer server(id, {});
  Client client(ConfigFor(id));
  EXPECT_EQ(client.CloseWrite().Text(), "tls: CloseWrite called before handshake complete");
  ASSERT_FALSE(client.Start());
  ASSERT_FALSE(server.Pump(client));
  ASSERT_FALSE(client.CloseWrite());
  ASSERT_FALSE(server.Pump(client));
  EXPECT_EQ(SSL_get_shutdown(server.ssl()) & SSL_RECEIVED_SHUTDOWN, SSL_RECEIVED_SHUTDOWN);
  EXPECT_TRUE(client.Write(Bytes("x")));
  SSL_shutdown(server.ssl());
  ASSERT_FALSE(server.Pump(client));
  EXPECT_TRUE(client.peer_closed());
}

TEST(Tls13Client, TamperedRecordEndsWithBadRecordMac) {
  auto id = SelfSigned("P-256");
  MemoryServer server(id, {});
  Client client(ConfigFor(id));
  ASSERT_FALSE(client.Start());
  ASSERT_FALSE(server.Pump(client));
  ASSERT_EQ(SSL_write(server.ssl(), "data", 4), 4);
  BIO* wbio = SSL_get_wbio(server.ssl());
  std::vector<uint8_t> rec(size_t(BIO_pending(wbio)));
  BIO_read(wbio, rec.data(), int(rec.size()));
  rec[rec.size() - 1] ^= 0x80;
  auto e = client.Feed(rec);
  EXPECT_EQ(e.Text(), "tls: invalid record: authentication failed");
  ASSERT_NE(e.As<AlertError>(), nullptr);
  EXPECT_EQ(e.As<AlertError>()->alert(), AlertDescription::kBadRecordMac);
  // The alert goes out, and the connection stays failed.
  EXPECT_FALSE(client.TakeOutput().empty());
  EXPECT_EQ(client.Feed({}).Text(), e.Text());
}

}  // namespace
}  // namespace tarvo::tls13

namespace tarvo::tls13 {
namespace {

TEST(Tls12Client, CompletesWithEachSuite) {
  struct Case {
    const char* key;
    const char* cipher;
  };
  const Case cases[] = {
      {"P-256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"P-256", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"RSA", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"RSA", "ECDHE-RSA-CHACHA20-POLY1305"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cipher);
    auto id = SelfSigned(tc.key);
    MemoryServer server(id, {.max_version = TLS1_2_VERSION, .cipher_list = tc.cipher, .alpn = "h2"});
    auto config = ConfigFor(id);
    config.alpn = {"h2"};
    Client client(config);
    ASSERT_FALSE(client.Start());
    auto e = server.Pump(client);
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(client.version(), 0x0303);
    EXPECT_EQ(client.negotiated_protocol(), "h2");
    EXPECT_EQ(SSL_get_extms_support(server.ssl()), 1);
    ExpectDataFlows(server, client);
    EXPECT_EQ(client.UpdateKeys(false).Text(), "tls: key update outside a TLS 1.3 connection");
    ASSERT_FALSE(client.CloseWrite());
    ASSERT_FALSE(server.Pump(client));
    EXPECT_EQ(SSL_get_shutdown(server.ssl()) & SSL_RECEIVED_SHUTDOWN, SSL_RECEIVED_SHUTDOWN);
  }
}

TEST(Tls12Client, RefusesTheDowngradeSentinel) {
  auto id = SelfSigned("P-256");
  MemoryServer server(id, {.max_version = TLS1_2_VERSION});
  Client client(ConfigFor(id));
  ASSERT_FALSE(client.Start());
  server.Receive(client.TakeOutput());
  auto flight = server.Intercept();
  // The last eight bytes of the server random: record header, message
  // header, version, then 24 bytes in.
  const uint8_t kSentinel[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
  ASSERT_GT(flight.size(), 43u);
  std::copy(kSentinel, kSentinel + 8, flight.begin() + 35);
  auto e = client.Feed(flight);
  EXPECT_EQ(e.Text(), "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox");
}

TEST(Tls12Client, TamperedRecordEndsWithBadRecordMac) {
  auto id = SelfSigned("P-256");
  MemoryServer server(id, {.max_version = TLS1_2_VERSION});
  Client client(ConfigFor(id));
  ASSERT_FALSE(client.Start());
  ASSERT_FALSE(server.Pump(client));
  ASSERT_EQ(SSL_write(server.ssl(), "data", 4), 4);
  auto rec = server.Intercept();
  rec[rec.size() - 1] ^= 0x80;
  EXPECT_EQ(client.Feed(rec).Text(), "tls: invalid record: authentication failed");
}

}  // namespace
}  // namespace tarvo::tls13
