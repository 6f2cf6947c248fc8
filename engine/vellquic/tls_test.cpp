// The "tls" blocks of outbounds and inbounds as QUIC TLS records.
#include "engine/vellquic/tls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "quic/testing/cert.h"

namespace corvane::vellquic {
namespace {

namespace q = tarvo::quic;

// Walks one filled-in block through the client builder, then the two borderline successes: a
// disabled block and an insecure one without a name.
TEST(ClientTLSTest, RecordFromOptions) {
  auto cert = q::testing::MakeTestCert();
  option::OutboundTLSOptions o;
  o.enabled = true;
  o.alpn = {"h3"};
  o.min_version = "1.3";
  // One suite that QUIC can use and one from older TLS that the engine knows but the builder drops
  // without an error.
  o.cipher_suites = {"TLS_AES_256_GCM_SHA384", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"};
  o.curve_preferences = {option::CurvePreference::kX25519, option::CurvePreference::kX25519MLKEM768,
                         option::CurvePreference::kP256};
  o.certificate = {cert.cert_pem};
  auto c = NewClientTLSConfig("192.0.2.1", o);
  ASSERT_TRUE(c) << c.error().Text();
  auto rec = (*c)->STDConfig();
  ASSERT_TRUE(rec);
  // No server name given: the server address is the name.
  EXPECT_EQ(rec->server_name, "192.0.2.1");
  EXPECT_EQ(rec->alpn, std::vector<std::string>{"h3"});
  EXPECT_EQ(rec->min_version, 0x0304);
  // Only TLS 1.3 suites reach a QUIC handshake; a group the handshake
  // library lacks is left out.
  EXPECT_EQ(rec->cipher_suites, std::vector<std::string>{"TLS_AES_256_GCM_SHA384"});
  EXPECT_EQ(rec->curves, (std::vector<std::string>{"X25519", "P-256"}));
  EXPECT_EQ(rec->root_pem, cert.cert_pem);
  EXPECT_FALSE(rec->insecure);

  // The rest of o stays filled in, so this shows that enabled alone decides.
  o.enabled = false;
  auto off = NewClientTLSConfig("192.0.2.1", o);
  ASSERT_TRUE(off);
  // Success with a null pointer inside: the Result holds a value, and callers have to test the
  // pointer separately.
  EXPECT_EQ(*off, nullptr);

  option::OutboundTLSOptions insecure;
  insecure.enabled = true;
  insecure.insecure = true;
  // An empty server address passes only because insecure is set; the first case of RefusedOptions
  // shows the same address without it.
  auto i = NewClientTLSConfig("", insecure);
  ASSERT_TRUE(i) << i.error().Text();
  EXPECT_EQ((*i)->ServerName(), "");
  EXPECT_TRUE((*i)->STDConfig()->insecure);
}

// Each case starts from options with nothing but enabled set, so the refusal comes from the case's
// own change or server name. Where a case trips two checks, the expected text fixes which one
// speaks first.
TEST(ClientTLSTest, RefusedOptions) {
  auto cert = q::testing::MakeTestCert();
  auto other = q::testing::MakeTestCert();
  struct Case {
    const char* name;
    std::function<void(option::OutboundTLSOptions&)> set;
    std::string server;
    std::string want;  // the whole text, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"no server name", [](auto&) {}, "", "missing server_name or insecure=true"},
      {"pin with roots",
       [&](auto& o) {
         // 32 bytes is the length of a SHA-256 digest. The value is not compared with anything, as
         // the option is refused either way.
         o.certificate_public_key_sha256 = {{std::string(32, 'a')}};
         o.certificate = {cert.cert_pem};
       },
       "x", "certificate_public_key_sha256 is conflict with certificate or certificate_path"},
      {"pin alone", [](auto& o) { o.certificate_public_key_sha256 = {{std::string(32, 'a')}}; }, "x",
       "certificate_public_key_sha256 is not supported over QUIC"},
      {"bad version", [](auto& o) { o.min_version = "TLS1.3"; }, "x",
       "parse min_version: unknown tls version:TLS1.3"},
      {"bad max version", [](auto& o) { o.max_version = "1.4"; }, "x",
       "parse max_version: unknown tls version:1.4"},
      {"unknown suite", [](auto& o) { o.cipher_suites = {"TLS_RSA_WITH_RC4_128_SHA"}; }, "x",
       "unknown cipher_suite: TLS_RSA_WITH_RC4_128_SHA"},
      {"roots that do not parse",
       [](auto& o) {
         // The two entries come back in the error joined by a newline, which shows how option
         // lines become one text.
         o.certificate = {"not", "pem"};
       },
       "x", "failed to parse certificate:\n\nnot\npem"},
      {"missing roots file", [](auto& o) { o.certificate_path = "/nonexistent/roots.pem"; }, "x",
       "read certificate: ..."},
      {"certificate without key", [&](auto& o) { o.client_certificate = {cert.cert_pem}; }, "x",
       "client certificate and client key must be provided together"},
      {"key of another certificate",
       [&](auto& o) {
         o.client_certificate = {cert.cert_pem};
         o.client_key = {other.key_pem};
       },
       "x", "parse client x509 key pair: ..."},
      {"no sni, verified", [](auto& o) { o.disable_sni = true; }, "x",
       "disable_sni over QUIC requires insecure=true"},
      {"ech", [](auto& o) { o.ech = option::OutboundECHOptions{}, o.ech->enabled = true; }, "x",
       "ech is not supported over QUIC"},
      {"kernel tls", [](auto& o) { o.kernel_rx = true; }, "x", "kTLS is only supported on Linux"},
      {"ech before kernel tls",
       [](auto& o) {
         // Both refusals apply; ECH is checked first in the builder, and this case pins that
         // order.
         o.ech = option::OutboundECHOptions{};
         o.ech->enabled = true;
         o.kernel_tx = true;
       },
       "x", "ech is not supported over QUIC"},
  };
  for (const auto& c : cases) {
    // Fresh for every case, so no setting leaks into the next.
    option::OutboundTLSOptions o;
    o.enabled = true;
    c.set(o);
    auto r = NewClientTLSConfig(c.server, o);
    ASSERT_FALSE(r) << c.name;
    std::string text = r.error().Text();
    if (c.want.ends_with("...")) {
      // Drops the three dots and compares the start: "read certificate: ..." has 21 characters, so
      // the first 18 are compared and the rest of the message is left open.
      EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - 3))) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.want) << c.name;
    }
  }
}

TEST(ServerTLSTest, CertificateAndKeyFromLinesOrFiles) {
  auto cert = q::testing::MakeTestCert();
  std::string dir = ::testing::TempDir();
  std::string cert_path = dir + "/vq_cert.pem", key_path = dir + "/vq_key.pem";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // builder reads it.
  std::ofstream(cert_path) << cert.cert_pem;
  std::ofstream(key_path) << cert.key_pem;

  option::InboundTLSOptions files;
  files.enabled = true;
  files.certificate_path = cert_path;
  files.key_path = key_path;
  files.alpn = {"hq"};
  // The overload without a context reads the files once and watches nothing, which lets the test
  // delete them at the end.
  auto s = NewServerTLSConfig(files);
  ASSERT_TRUE(s) << s.error().Text();
  auto rec = (*s)->STDConfig();
  EXPECT_EQ((*rec)->certificate_pem, cert.cert_pem);
  EXPECT_EQ((*rec)->key_pem, cert.key_pem);
  EXPECT_EQ((*s)->NextProtos(), std::vector<std::string>{"hq"});

  // Insecure without a certificate serves a fresh self-signed one.
  option::InboundTLSOptions insecure;
  insecure.enabled = true;
  insecure.insecure = true;
  // No server_name is set either, so the certificate is made for localhost.
  auto i = NewServerTLSConfig(insecure);
  ASSERT_TRUE(i) << i.error().Text();
  EXPECT_NE((*(*i)->STDConfig())->certificate_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  std::remove(cert_path.c_str());
  std::remove(key_path.c_str());
}

TEST(ServerTLSTest, RefusedOptions) {
  auto cert = q::testing::MakeTestCert();
  auto other = q::testing::MakeTestCert();
  struct Case {
    const char* name;
    std::function<void(option::InboundTLSOptions&)> set;
    // Compared as a prefix in every case, without the dots marker of the client table.
    std::string want;
  };
  const Case cases[] = {
      {"nothing", [](auto&) {}, "missing certificate"},
      {"certificate only", [&](auto& o) { o.certificate = {cert.cert_pem}; }, "missing key"},
      {"mismatched pair",
       [&](auto& o) {
         o.certificate = {cert.cert_pem};
         o.key = {other.key_pem};
       },
       "parse x509 key pair: "},
      {"missing key file",
       [&](auto& o) {
         // The path counts as a key being given, so the failed read is reported and not a missing
         // key.
         o.certificate = {cert.cert_pem};
         o.key_path = "/nonexistent/key.pem";
       },
       "read key: "},
      {"acme",
       [](auto& o) {
         // Needs no certificate, because the ACME check comes before any certificate is loaded.
         o.acme = option::InboundACMEOptions{};
         o.acme->domain = {"example.com"};
       },
       "ACME is not included in this build"},
      {"client authentication",
       [&](auto& o) {
         // A valid pair is needed to get this far: the client authentication check runs after the
         // pair is checked.
         o.certificate = {cert.cert_pem};
         o.key = {cert.key_pem};
         o.client_authentication = option::ClientAuthType::kRequireAndVerify;
       },
       "client authentication is not supported over QUIC"},
      {"client CAs alone ask for authentication",
       [&](auto& o) {
         o.certificate = {cert.cert_pem};
         o.key = {cert.key_pem};
         // client_authentication is left alone here; the CA list by itself triggers the refusal.
         o.client_certificate = {other.cert_pem};
       },
       "client authentication is not supported over QUIC"},
      {"kernel tls",
       [&](auto& o) {
         o.certificate = {cert.cert_pem};
         o.key = {cert.key_pem};
         o.kernel_tx = true;
       },
       "kTLS is only supported on Linux"},
  };
  for (const auto& c : cases) {
    option::InboundTLSOptions o;
    o.enabled = true;
    c.set(o);
    auto r = NewServerTLSConfig(o);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << c.name << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace corvane::vellquic
