/*
 * Exercises the TLS client and server configurations, mostly through real handshakes over a
 * loopback TCP pair. The Client and Server helpers turn option blocks into configurations, Shake
 * runs one handshake between them, and the Outcome it returns holds the error or connection state
 * of both sides for the tests to compare. The larger tests are tables whose rows edit a valid or
 * empty option block and name the expected result, with SCOPED_TRACE telling which row failed.
 * Construction refusals, certificate generation and datagram refusal are checked without a
 * handshake. The reload test works with files on disk and a server configuration that stays alive
 * across handshakes, so there the order of writes, log waits and handshakes matters.
 */
#include "engine/common/tls/config.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/adapter/service_map.h"
#include "engine/common/base64.h"
#include "engine/common/tls/server.h"
#include "engine/common/tls/ssl_context.h"
#include "engine/testing/base.h"
#include "engine/testing/coro.h"
#include "engine/testing/logger.h"
#include "engine/testing/streams.h"

namespace corvane::tls {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// An Error that tests false means that side succeeded. A state is filled only for a side that
// succeeded; after a failure it keeps its defaults, so its certificate list is empty.
struct Outcome {
  Error client, server;
  ConnectionState client_state, server_state;
};

// One handshake of fresh configurations over loopback.
Outcome Shake(const ConfigPtr& client, const ServerConfigPtr& server) {
  Outcome out;
  Loop loop;
  // The closure is a temporary that lives until the end of this full expression, so the coroutine
  // may use its reference captures for as long as Run is driving it.
  loop.Run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto p = co_await MakeTcpPair();
    auto ctx = Context::Background();
    // The && operator waits for both handshakes and gives a tuple in operand order, client first.
    // A refused handshake comes back as a Result value and not as an exception, so one side's
    // failure does not cancel the other and both errors can be recorded.
    auto both = co_await (ClientHandshake(ctx, p.client, client) && ServerHandshake(ctx, p.server, server));
    auto& c = std::get<0>(both);
    auto& s = std::get<1>(both);
    if (c) {
      out.client_state = (*c)->ConnectionState();
    } else {
      out.client = c.error();
    }
    if (s) {
      out.server_state = (*s)->ConnectionState();
    } else {
      out.server = s.error();
    }
    // A failed side leaves its stream open; closing it ends the other's wait.
    (void)p.client->Close();
    (void)p.server->Close();
  }());
  return out;
}

// Copies the options and switches them on, so callers may leave enabled unset. The address is the
// default server name: without a server_name in the options, the client asks for and verifies
// "example.test". A refusal is recorded as a test failure and gives nullptr, because ASSERT cannot
// be used in a function that returns a value.
ConfigPtr Client(const option::OutboundTLSOptions& o, std::string address = "example.test") {
  option::OutboundTLSOptions opts = o;
  opts.enabled = true;
  auto c = NewClientWithOptions({Context::Background(), nullptr, std::move(address), opts});
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

// The server counterpart of Client, with the same forced enabled flag and nullptr on refusal. The
// logger matters only to tests that read log lines, such as the reload test.
ServerConfigPtr Server(const option::InboundTLSOptions& o,
                       std::shared_ptr<log::ContextLogger> logger = nullptr) {
  option::InboundTLSOptions opts = o;
  opts.enabled = true;
  auto s = NewServerWithOptions({Context::Background(), std::move(logger), opts});
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? *s : nullptr;
}

// Takes the raw digest bytes, not their base64 text; a SHA-256 pin is therefore 32 bytes long.
option::Base64Bytes Pin(std::string digest) { return option::Base64Bytes{std::move(digest)}; }

// Each row must be refused while the configuration is being made, before any connection exists. A
// row fills exactly one of client and server, and the empty std::function left by nullptr selects
// the side to build.
TEST(TlsConfigTest, ConstructionRefusalsCarryTheirTexts) {
  Authority ca;
  Pem leaf = ca.Leaf("example.test");
  Pem other = ca.Leaf("other.test");
  struct Case {
    const char* name;
    std::function<void(option::OutboundTLSOptions&)> client;
    std::function<void(option::InboundTLSOptions&)> server;
    std::string address;
    std::string want;
  };
  // Gives a row a valid certificate and key, so that construction gets past the pair and the
  // refusal comes from the option the row is about.
  auto with_pair = [&](option::InboundTLSOptions& o) {
    o.certificate = Lines(leaf.cert);
    o.key = Lines(leaf.key);
  };
  const std::vector<Case> cases = {
      {"no server name", [](auto&) {}, nullptr, "", "missing server_name or insecure=true"},
      {"pin beside roots",
       [&](auto& o) {
         o.certificate = Lines(ca.ca().cert);
         // Any 32 bytes will do here: the conflict with the roots is refused at construction,
         // before a pin could be compared with a key.
         o.certificate_public_key_sha256 = {Pin(std::string(32, 'x'))};
       },
       nullptr, "h", "certificate_public_key_sha256 is conflict with certificate or certificate_path"},
      {"bad version", [](auto& o) { o.min_version = "TLS1.3"; }, nullptr, "h",
       "parse min_version: unknown tls version:TLS1.3"},
      {"bad suite", [](auto& o) { o.cipher_suites = {"TLS_RSA_WITH_RC4_128_SHA"}; }, nullptr, "h",
       "unknown cipher_suite: TLS_RSA_WITH_RC4_128_SHA"},
      {"unparsable roots", [](auto& o) { o.certificate = {"not a certificate"}; }, nullptr, "h",
       "failed to parse certificate:\n\nnot a certificate"},
      {"roots file missing", [](auto& o) { o.certificate_path = "/nonexistent/ca.pem"; }, nullptr, "h",
       "read certificate: open /nonexistent/ca.pem: no such file or directory"},
      {"certificate without key", [&](auto& o) { o.client_certificate = Lines(leaf.cert); }, nullptr, "h",
       "client certificate and client key must be provided together"},
      {"mismatched client pair",
       [&](auto& o) {
         o.client_certificate = Lines(leaf.cert);
         // The key belongs to another leaf of the same authority. Both texts parse on their own,
         // so only the comparison of the two can fail.
         o.client_key = Lines(other.key);
       },
       nullptr, "h", "parse client x509 key pair: tls: private key does not match public key"},
      {"reality", [](auto& o) { o.reality.emplace().enabled = true; }, nullptr, "h",
       "reality is not included in this build"},
      {"ech", [](auto& o) { o.ech.emplace().enabled = true; }, nullptr, "h",
       "ech is not included in this build"},
      {"ktls client", [](auto& o) { o.kernel_rx = true; }, nullptr, "h", "kTLS is only supported on Linux"},
      {"acme", nullptr, [](auto& o) { o.acme.emplace().domain = {"example.test"}; }, "",
       "ACME is not included in this build"},
      {"no certificate", nullptr, [](auto&) {}, "", "missing certificate"},
      {"no key", nullptr, [&](auto& o) { o.certificate = Lines(leaf.cert); }, "", "missing key"},
      {"mismatched server pair", nullptr,
       [&](auto& o) {
         o.certificate = Lines(leaf.cert);
         o.key = Lines(other.key);
       },
       "", "parse x509 key pair: tls: private key does not match public key"},
      {"unparsable key", nullptr,
       [&](auto& o) {
         o.certificate = Lines(leaf.cert);
         o.key = {"garbage"};
       },
       "", "parse x509 key pair: tls: failed to find any PEM data in key input"},
      {"bad client CAs", nullptr,
       [&](auto& o) {
         with_pair(o);
         o.client_certificate = {"garbage"};
       },
       "", "invalid client certificate strings"},
      {"client CA file without certificates", nullptr,
       [&](auto& o) {
         with_pair(o);
         o.client_certificate_path = {"/dev/null"};
       },
       "", "invalid client certificate file: /dev/null"},
      {"verify without anything to verify with", nullptr,
       [&](auto& o) {
         with_pair(o);
         // Verification is asked for with neither authorities nor pins. ClientAuthentication
         // therefore has to supply one of them for its verifying modes.
         o.client_authentication = option::ClientAuthType::kVerifyIfGiven;
       },
       "",
       "missing client_certificate, client_certificate_path or client_certificate_public_key_sha256 for "
       "client "
       "authentication"},
      {"server reality", nullptr, [](auto& o) { o.reality.emplace().enabled = true; }, "",
       "reality is not included in this build"},
      {"ktls server", nullptr,
       [&](auto& o) {
         with_pair(o);
         o.kernel_tx = true;
       },
       "", "kTLS is only supported on Linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err;
    if (c.client) {
      option::OutboundTLSOptions o;
      o.enabled = true;
      c.client(o);
      auto r = NewClientWithOptions({Context::Background(), nullptr, c.address, o});
      err = r.error();
    } else {
      option::InboundTLSOptions o;
      o.enabled = true;
      c.server(o);
      auto r = NewServerWithOptions({Context::Background(), nullptr, o});
      err = r.error();
    }
    // Stops here when construction succeeded, since there is then no error text to compare.
    ASSERT_TRUE(err);
    // Compares only as many characters as the row expects, so a row may give just the start of a
    // longer text.
    EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want);
  }
}

// Default options have enabled false, which is a success holding a null configuration and not an
// error. Callers have to check the pointer as well as the Result.
TEST(TlsConfigTest, DisabledGivesNoConfigurationAndTheSameDialer) {
  auto c = NewClientWithOptions({Context::Background(), nullptr, "h", {}});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, nullptr);
  auto s = NewServerWithOptions({Context::Background(), nullptr, {}});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, nullptr);
  // Serves only as an identity to compare with and never dials, so it needs neither an upstream
  // nor a configuration.
  std::shared_ptr<adapter::Dialer> inner = NewDialer(nullptr, nullptr);
  auto d = NewDialerFromOptions(Context::Background(), nullptr, inner, "h", {});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, inner);
}

// The warnings are given before the refusal, so they can be read even though no configuration
// results. With ktls_compatible set, asking for both directions warns about RX but stays silent
// about TX.
TEST(TlsConfigTest, KernelTlsWarnsBeforeItIsRefused) {
  auto logger = std::make_shared<CaptureLogger>();
  option::OutboundTLSOptions o;
  o.enabled = true;
  o.kernel_tx = true;
  o.kernel_rx = true;
  auto r = NewClientWithOptions({Context::Background(), logger, "h", o, /*ktls_compatible=*/true});
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(logger->Has("kTLS TX"));
  EXPECT_TRUE(logger->Has("enabling kTLS RX will definitely reduce performance, please checkout "));
}

// Checks what the client accepts from a server. The foreign leaf bears the right name under an
// unknown root, and the wrong leaf bears another name under the trusted root, so name and issuer
// can fail separately.
TEST(TlsConfigTest, ServerVerification) {
  Authority ca, stranger("Stranger Root");
  Pem right = ca.Leaf("example.test");
  Pem wrong = ca.Leaf("wrong.test");
  Pem foreign = stranger.Leaf("example.test");
  std::string right_pin = SpkiDigest(right.cert);
  struct Case {
    const char* name;
    const Pem* served;
    std::function<void(option::OutboundTLSOptions&)> client;
    std::string want;  // empty: the handshake succeeds
    std::string sni;   // what the server must see
  };
  const std::vector<Case> cases = {
      {"trusted and named", &right, [](auto&) {}, "", "example.test"},
      {"wrong name", &wrong, [](auto&) {}, "tls: failed to verify certificate", ""},
      {"unknown authority", &foreign, [](auto&) {}, "tls: failed to verify certificate", ""},
      {"insecure takes anything", &foreign, [](auto& o) { o.insecure = true; }, "", "example.test"},
      // No name on the wire, yet the chain still answers for the name.
      {"no SNI, right name", &right, [](auto& o) { o.disable_sni = true; }, "", ""},
      {"no SNI, wrong name", &wrong, [](auto& o) { o.disable_sni = true; },
       "tls: failed to verify certificate", ""},
      {"no SNI and insecure", &foreign,
       [](auto& o) {
         o.disable_sni = true;
         o.insecure = true;
       },
       "", ""},
      // A pin replaces the chain check: no roots needed.
      {"pin matches", &right,
       [&](auto& o) {
         // The loop below gives every row the authority's roots first. Pin rows must drop them,
         // because roots beside a pin are refused at construction.
         o.certificate.clear();
         o.certificate_public_key_sha256 = {Pin(right_pin)};
       },
       "", "example.test"},
      {"pin enforced with insecure", &wrong,
       [&](auto& o) {
         o.certificate.clear();
         o.insecure = true;
         // The served key is not the pinned one, so insecure alone would let this through. The
         // error names the digest of the key that was presented, in base64.
         o.certificate_public_key_sha256 = {Pin(right_pin)};
       },
       "unrecognized remote public key: " + Base64Encode(SpkiDigest(wrong.cert)), ""},
      {"short pin never matches", &right,
       [&](auto& o) {
         o.certificate.clear();
         // One byte short of the 32-byte digest: a matching prefix must not count as a match.
         o.certificate_public_key_sha256 = {Pin(right_pin.substr(0, 31))};
       },
       "unrecognized remote public key: ", ""},
      {"pin and no SNI check both", &wrong,
       [&](auto& o) {
         o.certificate.clear();
         o.disable_sni = true;
         // This pin is the served key's own, so the pin check passes. The failure comes from the
         // verification that disable_sni brings with it, which a matching pin does not replace.
         o.certificate_public_key_sha256 = {Pin(SpkiDigest(wrong.cert))};
       },
       "tls: failed to verify certificate", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    option::OutboundTLSOptions co;
    // Set before the row's edit runs, so that a row can clear or override it.
    co.certificate = Lines(ca.ca().cert);
    c.client(co);
    option::InboundTLSOptions so;
    so.certificate = Lines(c.served->cert);
    so.key = Lines(c.served->key);
    auto out = Shake(Client(co), Server(so));
    if (c.want.empty()) {
      EXPECT_FALSE(out.client) << out.client.Text();
      EXPECT_EQ(out.server_state.server_name, c.sni);
    } else {
      ASSERT_TRUE(out.client);
      // Only the start is compared, as the reason for the failed verification follows it.
      EXPECT_EQ(out.client.Text().substr(0, c.want.size()), c.want) << out.client.Text();
      // The server needs the client's Finished message to complete, so a client that refuses the
      // certificate makes the server's handshake fail too.
      EXPECT_TRUE(out.server);
    }
  }
}

// Runs the client authentication modes against no certificate, one from the trusted authority and
// one from a stranger. The verdict is read from the server: under TLS 1.3 a client can finish its
// handshake before the server has judged its certificate, so the client's result would prove
// nothing.
TEST(TlsConfigTest, ClientAuthentication) {
  Authority ca, stranger("Stranger Root");
  Pem server = ca.Leaf("example.test");
  Pem trusted = ca.Leaf("alice", true);
  Pem foreign = stranger.Leaf("mallory", true);
  using M = option::ClientAuthType;
  enum Shown { kNone, kTrusted, kForeign };
  struct Case {
    M mode;
    bool pins;  // pin the trusted client's key instead of naming authorities
    Shown shown;
    bool ok;
  };
  const std::vector<Case> cases = {
      {M::kNo, false, kNone, true},
      {M::kRequest, false, kNone, true},
      {M::kRequest, false, kForeign, true},
      {M::kRequireAny, false, kNone, false},
      {M::kRequireAny, false, kForeign, true},
      {M::kVerifyIfGiven, false, kNone, true},
      {M::kVerifyIfGiven, false, kTrusted, true},
      {M::kVerifyIfGiven, false, kForeign, false},
      {M::kRequireAndVerify, false, kNone, false},
      {M::kRequireAndVerify, false, kTrusted, true},
      {M::kRequireAndVerify, false, kForeign, false},
      // Pins alone: no certificate means no check, a presented one must match.
      {M::kVerifyIfGiven, true, kNone, true},
      {M::kVerifyIfGiven, true, kTrusted, true},
      {M::kVerifyIfGiven, true, kForeign, false},
      {M::kRequireAndVerify, true, kNone, false},
      {M::kRequireAndVerify, true, kTrusted, true},
      {M::kRequireAndVerify, true, kForeign, false},
      // Pins under "no" ask for nothing and check nothing.
      {M::kNo, true, kForeign, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "mode " << int(c.mode) << " pins " << c.pins << " shown " << c.shown);
    option::InboundTLSOptions so;
    so.certificate = Lines(server.cert);
    so.key = Lines(server.key);
    so.client_authentication = c.mode;
    // Pins and authorities are alternatives here. The modes that do not verify get no authorities,
    // because authorities given under kNo would turn it into require and verify.
    if (c.pins) {
      so.client_certificate_public_key_sha256 = {Pin(SpkiDigest(trusted.cert))};
    } else if (c.mode == M::kVerifyIfGiven || c.mode == M::kRequireAndVerify) {
      so.client_certificate = Lines(ca.ca().cert);
    }
    option::OutboundTLSOptions co;
    co.certificate = Lines(ca.ca().cert);
    if (c.shown != kNone) {
      const Pem& p = c.shown == kTrusted ? trusted : foreign;
      co.client_certificate = Lines(p.cert);
      co.client_key = Lines(p.key);
    }
    auto out = Shake(Client(co), Server(so));
    EXPECT_EQ(!out.server, c.ok) << out.server.Text();
    // A certificate is expected only if one was shown, asked for and accepted. For example,
    // kRequest with the foreign one gives 1, kNo with the foreign one gives 0 because the server
    // never asks, and a refused handshake leaves the default state and gives 0.
    EXPECT_EQ(out.server_state.peer_certificates.size(),
              c.ok && c.shown != kNone && c.mode != M::kNo ? 1u : 0u);
  }
}

// The client below has no certificate, which mode "no" would accept. The server's failure thus
// shows that the authority file alone switched verification on.
TEST(TlsConfigTest, ClientAuthorityFilesTurnVerificationOn) {
  Authority ca;
  Pem server = ca.Leaf("example.test");
  auto dir = fs::temp_directory_path() / ("tls-ca-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // server configuration reads it.
  std::ofstream(dir / "ca.pem") << ca.ca().cert;
  option::InboundTLSOptions so;
  so.certificate = Lines(server.cert);
  so.key = Lines(server.key);
  so.client_certificate_path = {(dir / "ca.pem").string()};
  option::OutboundTLSOptions co;
  co.certificate = Lines(ca.ca().cert);
  // Mode "no" with authorities given becomes "require and verify".
  auto out = Shake(Client(co), Server(so));
  EXPECT_TRUE(out.server);
  fs::remove_all(dir);
}

// One server configuration serves all three handshakes, since the shared key belongs to it; a
// fresh one per name could not show that the key is reused. The first name comes back at the end
// to cover a repeated request.
TEST(TlsConfigTest, InsecureServerIssuesOneCertificatePerNameFromOneKey) {
  option::InboundTLSOptions so;
  so.insecure = true;
  auto server = Server(so);
  ASSERT_TRUE(server);
  std::vector<std::string> keys;
  for (std::string name : {"a.example", "b.example", "a.example"}) {
    option::OutboundTLSOptions co;
    co.insecure = true;
    co.server_name = name;
    auto out = Shake(Client(co), server);
    ASSERT_FALSE(out.client) << out.client.Text();
    ASSERT_EQ(out.client_state.peer_certificates.size(), 1u);
    const std::string& der = out.client_state.peer_certificates[0];
    // d2i_X509 advances the pointer it is given, so it gets a pointer of its own.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    ASSERT_TRUE(x);
    // Returns 1 for a match, 0 for a mismatch and a negative value for an error, hence the
    // comparison with 1 and not with true.
    EXPECT_EQ(X509_check_host(x, name.c_str(), name.size(), 0, nullptr), 1) << name;
    // Valid from an hour before the handshake for about two hours.
    int days = 0, secs = 0;
    ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
    EXPECT_NEAR(days * 86400 + secs, 2 * 3600, 1);  // two readings of the clock
    // The certificate is turned back into PEM because SpkiDigest takes PEM text. The memory
    // returned by BIO_get_mem_data belongs to the BIO, so it is copied into the string before the
    // BIO is freed.
    keys.push_back(SpkiDigest([&] {
      BIO* b = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(b, x);
      char* d = nullptr;
      long n = BIO_get_mem_data(b, &d);
      std::string pem(d, size_t(n));
      BIO_free(b);
      return pem;
    }()));
    X509_free(x);
  }
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_EQ(keys[1], keys[2]);
}

// The self-signed certificate answers for the server name and nothing else,
// whatever bytes the client sent as that name.
TEST(TlsConfigTest, SelfSignedCertificateNamesExactlyTheServerName) {
  using Names = std::vector<std::string>;
  // An empty list means that the certificate must carry no name of that kind at all.
  struct Case {
    std::string name;
    Names common_names, dns_names;
  };
  // This is 95 + 5 = 100 characters. The common name is left out and not cut short, while the DNS
  // name carries the whole text.
  const std::string long_name = std::string(95, 'a') + ".test";  // over a common name's 64
  const std::vector<Case> cases = {
      {"example.test", {"example.test"}, {"example.test"}},
      // Read as extension text this would be two DNS names.
      {"x,DNS:victim.example", {"x,DNS:victim.example"}, {"x,DNS:victim.example"}},
      {long_name, {}, {long_name}},
      // No name sent: a certificate that names nothing.
      {"", {}, {}},
  };
  auto now = std::chrono::system_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    auto made = GenerateCertificate(nullptr, nullptr, c.name, now + 1h);
    ASSERT_TRUE(made) << made.error().Text();
    auto names = NamesOf(made->certificate_pem);
    // Without this check a certificate that failed to parse could pass for one that names nothing
    // in the last row.
    ASSERT_TRUE(names.parsed);
    EXPECT_EQ(names.dns_names, c.dns_names);
    EXPECT_EQ(names.common_names, c.common_names);
    auto pair = ParseKeyPair(made->certificate_pem, made->key_pem);
    ASSERT_TRUE(pair) << pair.error().Text();
    // X509_verify checks the signature alone, not names or dates, and gives 1 only when this key
    // made it.
    EXPECT_EQ(X509_verify((*pair)->chain().front(), (*pair)->key()), 1) << "signed by its own key";
  }
}

// A client that sends no server name gets the certificate of the empty name,
// not of the name the server was configured with.
TEST(TlsConfigTest, InsecureServerAnswersNoServerNameWithTheEmptyName) {
  option::InboundTLSOptions so;
  so.insecure = true;
  so.server_name = "configured.example";
  option::OutboundTLSOptions co;
  co.insecure = true;
  co.disable_sni = true;
  auto out = Shake(Client(co), Server(so));
  ASSERT_FALSE(out.client) << out.client.Text();
  ASSERT_EQ(out.client_state.peer_certificates.size(), 1u);
  auto names = NamesOf(out.client_state.peer_certificates[0]);
  ASSERT_TRUE(names.parsed);
  // Neither the server's configured name nor the client's default "example.test" may appear here.
  EXPECT_TRUE(names.dns_names.empty());
  EXPECT_TRUE(names.common_names.empty());
}

// Replaces the files under a running server and looks at what new handshakes are given. The three
// leaves share a name but not a key, so they can be told apart only by their bytes, and mixing
// their files gives a mismatched pair.
TEST(TlsConfigTest, WatchedCertificateReloadsAndABadPairKeepsTheOld) {
  Authority ca;
  Pem first = ca.Leaf("example.test");
  Pem second = ca.Leaf("example.test");
  Pem unrelated = ca.Leaf("example.test");
  auto dir = fs::temp_directory_path() / ("tls-reload-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    // Written beside and renamed over, as deployment tools do.
    std::ofstream(dir / (name + ".tmp")) << text;
    // The temporary file lies in the same directory, so the rename stays within one file system
    // and replaces the target in one step. A reader sees the old text or the new, never half of
    // it.
    fs::rename(dir / (name + ".tmp"), dir / name);
  };
  write("cert.pem", first.cert);
  write("key.pem", first.key);
  auto logger = std::make_shared<CaptureLogger>();
  option::InboundTLSOptions so;
  so.certificate_path = (dir / "cert.pem").string();
  so.key_path = (dir / "key.pem").string();
  auto server = Server(so, logger);
  ASSERT_TRUE(server);
  ASSERT_FALSE(server->Start());
  option::OutboundTLSOptions co;
  co.certificate = Lines(ca.ca().cert);
  // Returns the whole leaf certificate in DER form, or an empty string when the handshake gave
  // none. Each call makes a new client but uses the same server configuration, so it shows what is
  // being served at that moment.
  auto served_key = [&] {
    auto out = Shake(Client(co), server);
    EXPECT_FALSE(out.client) << out.client.Text();
    return out.client_state.peer_certificates.empty() ? std::string() : out.client_state.peer_certificates[0];
  };
  auto der_of = [](const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    unsigned char* p = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself and returns its length; the
    // buffer has to go back through OPENSSL_free.
    int n = i2d_X509(x, &p);
    std::string out(reinterpret_cast<char*>(p), size_t(n));
    OPENSSL_free(p);
    X509_free(x);
    return out;
  };
  EXPECT_EQ(served_key(), der_of(first.cert));

  // Waits for one more line holding text than there were at the call.
  auto wait_for_log = [&](const std::string& text, size_t before) {
    // Polls for about 3 s at most, 300 sleeps of 10 ms. No loop runs on this thread meanwhile, so
    // the awaited line has to come from another one.
    for (int i = 0; i < 300 && logger->Count(text) <= before; ++i) std::this_thread::sleep_for(10ms);
    return logger->Count(text) > before;
  };
  const std::string mismatch =
      "reload certificate: reload key pair: tls: private key does not match public key";
  // Key first, then certificate: the pair matches again once both are in.
  write("key.pem", second.key);
  // Between the two writes the disk holds the second key beside the first certificate. A reload in
  // that gap logs a mismatch and must leave the first pair in service.
  write("cert.pem", second.cert);
  ASSERT_TRUE(wait_for_log("reloaded TLS certificate", 0));
  // Tolerates a log line that appears before new handshakes are given the new pair; the check
  // after the loop decides.
  for (int i = 0; i < 100 && served_key() != der_of(second.cert); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(served_key(), der_of(second.cert));

  // The gap between the two writes above may already have logged mismatches, so the wait starts
  // from the present count. With one logged there, it waits for a second.
  size_t mismatches = logger->Count(mismatch);
  // The key file still holds the second key, so this certificate cannot pair with it and the
  // server has to keep serving the second pair.
  write("cert.pem", unrelated.cert);
  ASSERT_TRUE(wait_for_log(mismatch, mismatches));
  EXPECT_EQ(served_key(), der_of(second.cert));
  EXPECT_FALSE(server->Close());
  fs::remove_all(dir);
}

// The dialer carries TLS over "tcp" only. Its upstream is null, so both refusals have to come from
// the dialer itself, before it would hand anything on.
TEST(TlsDialerTest, RefusesDatagrams) {
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    option::OutboundTLSOptions co;
    co.insecure = true;
    auto dialer = NewDialer(nullptr, Client(co));
    auto udp = co_await dialer->DialContext(Context::Background(), "udp", Socksaddr());
    EXPECT_EQ(udp.error().Text(), "invalid argument");
    auto packet = co_await dialer->ListenPacket(Context::Background(), Socksaddr());
    EXPECT_EQ(packet.error().Text(), "invalid argument");
  }());
}

}  // namespace
}  // namespace corvane::tls
