#include "tls13/hello_spec.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <set>

#include "tls13/cert_compression.h"
#include "tls13/client.h"
#include "tls13/handshake.h"
#include "tls13/hello.h"
#include "tls13/server.h"
#include "tls13/testing/certs.h"
#include "tls13/testing/hellos.h"

namespace tarvo::tls13 {
namespace {

using testing::BrowserLike;

ClientHello HelloOf(Client& c) {
  auto out = c.TakeOutput();
  EXPECT_GT(out.size(), 9u);
  auto h = ParseClientHello(std::span<const uint8_t>(out).subspan(9));
  EXPECT_TRUE(h.ok()) << h.error().Text();
  return h.ok() ? *h : ClientHello{};
}

TEST(HelloSpec, RendersTheShape) {
  ClientConfig config;
  config.server_name = "example.com";
  config.hello = BrowserLike();
  std::vector<std::vector<uint16_t>> orders;
  for (int i = 0; i < 3; ++i) {
    Client c(config);
    ASSERT_FALSE(c.Start());
    auto out = c.TakeOutput();
    auto h = ParseClientHello(std::span<const uint8_t>(out).subspan(9));
    ASSERT_TRUE(h.ok()) << h.error().Text();
    ASSERT_GE(h->extensions.size(), 4u);
    // GREASE ECH's payload varies: the hello is either padded to 512 bytes,
    // padding last, or longer without it.
    bool padded = h->Find(ext::kPadding) != nullptr;
    if (padded) {
      EXPECT_EQ(out.size(), 5u + 512u);
      EXPECT_EQ(h->extensions.back().type, ext::kPadding);
    } else {
      EXPECT_GT(out.size(), 5u + 512u);
    }
    // GREASE first and last (before padding), different values; suites,
    // groups, versions and shares lead with one.
    EXPECT_TRUE(IsGrease(h->extensions.front().type));
    auto second = h->extensions[h->extensions.size() - (padded ? 2 : 1)];
    EXPECT_TRUE(IsGrease(second.type));
    EXPECT_EQ(second.data, std::vector<uint8_t>{0});
    EXPECT_NE(second.type, h->extensions.front().type);
    EXPECT_TRUE(IsGrease(h->cipher_suites[0]));
    EXPECT_TRUE(IsGrease(h->groups[0]));
    EXPECT_TRUE(IsGrease(h->supported_versions[0]));
    ASSERT_EQ(h->key_shares.size(), 2u);
    EXPECT_EQ(h->key_shares[0].key, std::vector<uint8_t>{0});
    EXPECT_EQ(h->key_shares[1].group, group::kX25519);
    EXPECT_EQ(h->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(h->server_name, "example.com");
    EXPECT_NE(h->Find(ext::kEncryptedClientHello), nullptr);
    EXPECT_NE(h->Find(17513), nullptr);
    std::vector<uint16_t> order;
    for (const auto& e : h->extensions) order.push_back(IsGrease(e.type) ? kGrease : e.type);
    orders.push_back(order);
  }
  // Shuffled per connection (three equal orders of fifteen extensions do not
  // happen by chance).
  EXPECT_FALSE(orders[0] == orders[1] && orders[1] == orders[2]);

  // Without it, a hello of 256 to 511 bytes is padded to 512, padding last.
  auto& e = config.hello->extensions;
  e.erase(std::remove_if(e.begin(), e.end(), [](const HelloExtensionSpec& x) { return x.part == HelloPart::kGreaseEch; }),
          e.end());
  Client c(config);
  ASSERT_FALSE(c.Start());
  auto out = c.TakeOutput();
  EXPECT_EQ(out.size(), 5u + 512u);
  auto h = ParseClientHello(std::span<const uint8_t>(out).subspan(9));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->extensions.back().type, ext::kPadding);
}

TEST(HelloSpec, OurProtocolsReplaceThePresetsInItsExtension) {
  struct Case {
    std::vector<std::string> ours;
    bool preset_has_alpn;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {{}, true, {"h2", "http/1.1"}},
      {{"x-ours"}, true, {"x-ours"}},
      {{"x-ours"}, false, {}},
  };
  for (const auto& tc : cases) {
    ClientConfig config;
    config.hello = BrowserLike();
    if (!tc.preset_has_alpn) {
      auto& e = config.hello->extensions;
      e.erase(std::remove_if(e.begin(), e.end(), [](const HelloExtensionSpec& x) { return x.part == HelloPart::kAlpn; }),
              e.end());
    }
    config.alpn = tc.ours;
    Client c(config);
    ASSERT_FALSE(c.Start());
    EXPECT_EQ(HelloOf(c).alpn, tc.sent);
  }
}

TEST(HelloSpec, OurLowestVersionHolds) {
  for (uint16_t min : {0x0303, 0x0304}) {
    ClientConfig config;
    config.hello = BrowserLike();
    config.min_version = min;
    Client c(config);
    ASSERT_FALSE(c.Start());
    auto h = HelloOf(c);
    std::vector<uint16_t> versions;
    for (auto v : h.supported_versions) versions.push_back(IsGrease(v) ? kGrease : v);
    EXPECT_EQ(versions, min == 0x0303 ? (std::vector<uint16_t>{kGrease, 0x0304, 0x0303})
                                      : (std::vector<uint16_t>{kGrease, 0x0304}));
    // 1.2 suites go with 1.2.
    EXPECT_EQ(std::find(h.cipher_suites.begin(), h.cipher_suites.end(), 0xc02f) != h.cipher_suites.end(),
              min == 0x0303);
  }
}

TEST(HelloSpec, SessionIdGeneratorSeesTheHelloFirst) {
  ClientConfig config;
  config.hello = BrowserLike();
  std::vector<uint8_t> seen;
  config.session_id_generator = [&](std::span<const uint8_t> hello, std::span<uint8_t, 32> id) {
    seen.assign(hello.begin(), hello.end());
    std::fill(id.begin(), id.end(), 0x5a);
    return Error();
  };
  Client c(config);
  ASSERT_FALSE(c.Start());
  auto out = c.TakeOutput();
  auto h = ParseClientHello(std::span<const uint8_t>(out).subspan(9));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->session_id, std::vector<uint8_t>(32, 0x5a));
  // What the generator saw is the hello with a zero ID.
  ASSERT_EQ(seen.size(), out.size() - 9);
  std::fill(out.begin() + 9 + 35, out.begin() + 9 + 67, 0);
  EXPECT_EQ(seen, std::vector<uint8_t>(out.begin() + 9, out.end()));

  config.session_id_generator = [](std::span<const uint8_t>, std::span<uint8_t, 32>) {
    return Errorf("no session ID today");
  };
  Client refused(config);
  EXPECT_EQ(refused.Start().Text(), "no session ID today");
  EXPECT_TRUE(refused.TakeOutput().empty());
}

// The shaped hello finishes with our server, with a retry (whose hello drops
// the GREASE share) and with application settings accepted.
TEST(HelloSpec, ShapedHelloCompletesWithOurServer) {
  auto id = testing::SelfSigned("P-256");
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry);
    ServerConfig sc;
    sc.get_certificate = [&](const ClientHello&) -> Result<ServerCertificate> {
      return ServerCertificate{id.chain, id.key};
    };
    if (retry) sc.groups = {group::kSecp256r1};
    sc.alpn = {"h2"};
    Server server(sc);
    ClientConfig cc;
    cc.server_name = "localhost";
    cc.chain.roots = id.roots;
    cc.hello = BrowserLike();
    Client client(cc);
    ASSERT_FALSE(client.Start());
    for (int i = 0; i < 10; ++i) {
      auto a = client.TakeOutput();
      if (!a.empty()) {
        ASSERT_FALSE(server.Feed(a)) << server.failure().Text();
      }
      auto b = server.TakeOutput();
      if (!b.empty()) {
        ASSERT_FALSE(client.Feed(b)) << client.failure().Text();
      }
    }
    EXPECT_TRUE(client.handshake_complete());
    EXPECT_EQ(client.hello_retried(), retry);
    EXPECT_EQ(client.negotiated_protocol(), "h2");
    ASSERT_NE(server.client_hello(), nullptr);
    EXPECT_EQ(server.client_hello()->key_shares.size(), retry ? 1u : 2u);
  }
}

TEST(HelloSpec, CompressedCertificates) {
  auto id = testing::SelfSigned("RSA");
  for (uint16_t algorithm : {1, 2, 3}) {
    SCOPED_TRACE(algorithm);
    ServerConfig sc;
    sc.get_certificate = [&](const ClientHello&) -> Result<ServerCertificate> {
      return ServerCertificate{id.chain, id.key};
    };
    sc.cert_compression = {algorithm};
    Server server(sc);
    ClientConfig cc;
    cc.server_name = "localhost";
    cc.chain.roots = id.roots;
    cc.hello = BrowserLike();
    Client client(cc);
    ASSERT_FALSE(client.Start());
    for (int i = 0; i < 10; ++i) {
      auto a = client.TakeOutput();
      if (!a.empty()) {
        ASSERT_FALSE(server.Feed(a)) << server.failure().Text();
      }
      auto b = server.TakeOutput();
      if (!b.empty()) {
        ASSERT_FALSE(client.Feed(b)) << client.failure().Text();
      }
    }
    EXPECT_TRUE(client.handshake_complete());
    EXPECT_EQ(client.certificate_compression(), algorithm);
  }
  // An algorithm we did not offer, or a body that does not inflate to its
  // stated size, is refused.
  EXPECT_EQ(DecompressCertificate(9, {}, 10).error().Text(), "tls: certificate compressed with an algorithm not offered");
  auto packed = CompressCertificate(1, std::vector<uint8_t>(100, 7));
  EXPECT_TRUE(DecompressCertificate(1, packed, 100).ok());
  EXPECT_EQ(DecompressCertificate(1, packed, 99).error().Text(), "tls: failed to decompress certificate");
  EXPECT_EQ(DecompressCertificate(2, packed, 100).error().Text(), "tls: failed to decompress certificate");
}

}  // namespace
}  // namespace tarvo::tls13
