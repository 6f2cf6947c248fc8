/*
 * Runs outbound configurations through the same path as a real one: JSON is parsed with the
 * registry context, and the resulting element's tag, type and options go to the registry for
 * creation. Each case either names the exact error expected from creation or lists the networks
 * and dependencies the created outbound must report.
 */
#include <gtest/gtest.h>

#include "engine/adapter/service_map.h"
#include "engine/include/registry.h"
#include "engine/log/factory.h"
#include "engine/option/options.h"

namespace corvane::include {
namespace {

// The "socks", "http" and "hysteria2" outbounds decode from a configuration and are made
// by the built-in registry, with the records' settings taking effect.
TEST(ClientOutbounds, DecodeAndCreateThroughTheRegistry) {
  // The unqualified Context is this namespace's function that installs the registries, while
  // corvane::Context is the class whose background context it extends.
  auto ctx = Context(corvane::Context::Background());
  auto registry = adapter::LookupService<adapter::OutboundRegistry>(ctx);
  ASSERT_TRUE(registry);
  auto logger = log::NewNOPFactory()->NewLogger("outbound");
  struct Case {
    const char* json;
    const char* error;  // empty: created
    // Compared as a whole vector, so order matters. The second socks case shows "network":"tcp"
    // narrowing the default pair of tcp and udp to one entry; refused cases leave it out, as it is
    // never read for them.
    std::vector<std::string> network;
    std::vector<std::string> dependencies;
  } cases[] = {
      {R"({"type":"socks","tag":"s","server":"127.0.0.1","server_port":1080})", "", {"tcp", "udp"}, {}},
      {R"({"type":"socks","tag":"s","server":"127.0.0.1","server_port":1080,"version":"4a",
           "username":"u","network":"tcp","udp_over_tcp":true})",
       "",
       {"tcp"},
       {}},
      {R"({"type":"socks","tag":"s","server":"127.0.0.1","server_port":1080,"udp_over_tcp":{"enabled":true,
           "version":1}})",
       "",
       {"tcp", "udp"},
       {}},
      {R"({"type":"socks","tag":"s","server":"127.0.0.1","server_port":1080,"version":"6"})",
       "unknown socks version: 6"},
      {R"({"type":"http","tag":"h","server":"127.0.0.1","server_port":3128,"username":"u","password":"p",
           "path":"/t","headers":{"X-A":["1","2"],"Host":"front.example"}})",
       "",
       {"tcp"},
       {}},
      {R"({"type":"http","tag":"h","server":"127.0.0.1","server_port":3128,"tls":{"enabled":true}})",
       "",
       {"tcp"},
       {}},
      {R"({"type":"http","tag":"h","server":"127.0.0.1","server_port":3128,
           "tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"firefox"}}})",
       "",
       {"tcp"},
       {}},
      {R"({"type":"http","tag":"h","server":"127.0.0.1","server_port":3128,
           "tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"Firefox"}}})",
       "create client TLS config: unknown uTLS fingerprint: Firefox"},
      // QUIC needs the TLS library's own record, which a browser-shaped client has not.
      {R"({"type":"hysteria2","tag":"game-transport","server":"203.0.113.10","server_port":443,"password":"p",
           "tls":{"enabled":true,"server_name":"relay.example","utls":{"enabled":true}}})",
       "utls is not supported over QUIC"},
      {R"({"type":"hysteria2","tag":"game-transport","server":"203.0.113.10","server_port":443,"password":"p",
           "obfs":{"type":"salamander","password":"o"},"tls":{"enabled":true,"server_name":"relay.example",
           "alpn":"h3","curve_preferences":["X25519"]}})",
       "",
       {"tcp", "udp"},
       {}},
      {R"({"type":"hysteria2","tag":"game-transport","server":"relay.example","server_port":443})", "TLS required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = option::ParseOptions(ctx, std::string(R"({"outbounds":[)") + c.json + "]}");
    // Parsing must succeed for refused cases too. An unknown socks version or absent TLS settings
    // are expected to surface at creation, not while decoding.
    ASSERT_TRUE(parsed) << parsed.error().Text();
    ASSERT_EQ(parsed->outbounds.size(), 1u);
    const auto& element = parsed->outbounds[0];
    // The null pointer stands in the router's place; creation alone has to work without one.
    auto out = registry->CreateOutbound(ctx, nullptr, logger, element.tag, element.type, element.options);
    if (*c.error) {
      ASSERT_FALSE(out);
      // The full text is compared, including any prefix added on the way, such as "create client
      // TLS config: ". The pair "firefox" and "Firefox" also pins that fingerprint names are
      // case-sensitive.
      EXPECT_EQ(out.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ((*out)->Type(), element.type);
    EXPECT_EQ((*out)->Tag(), element.tag);
    EXPECT_EQ((*out)->Network(), c.network);
    EXPECT_EQ((*out)->Dependencies(), c.dependencies);
  }
}

}  // namespace
}  // namespace corvane::include
