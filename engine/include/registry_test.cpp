/*
 * Checks the built-in registries through the two steps a configuration takes: decoding its JSON
 * and creating the component it names. Each test builds its context with Context, then looks
 * registries up in it or hands it to ParseOptions. The tables pin exact error texts and which JSON
 * records decode, so a reworded message or a new option key shows up here. The last tests follow
 * one outbound type from JSON to a created object, and check that contexts do not share registries
 * while decoding and creation within one context do.
 */
#include "engine/include/registry.h"

#include <gtest/gtest.h>

#include "engine/adapter/service_map.h"
#include "engine/experimental/servers.h"
#include "engine/option/options.h"

namespace corvane::include {
namespace {

using adapter::LookupService;

// Creates one component with a fresh options record of its type and returns the error, which
// compares as empty text when creation succeeds. The router and logger handed over are null, so a
// type listed in the table must get as far as its expected result without using either. The two
// registries whose method is not called Create need their own call.
Error CreateThrough(const ContextPtr& ctx, const std::string& kind, const std::string& type) {
  auto logger = std::shared_ptr<log::ContextLogger>();
  if (kind == "inbound") {
    auto r = LookupService<adapter::InboundRegistry>(ctx);
    return r->Create(ctx, nullptr, logger, "t", type, r->CreateOptions(type)).error();
  }
  if (kind == "outbound") {
    auto r = LookupService<adapter::OutboundRegistry>(ctx);
    return r->CreateOutbound(ctx, nullptr, logger, "t", type, r->CreateOptions(type)).error();
  }
  if (kind == "endpoint") {
    auto r = LookupService<adapter::EndpointRegistry>(ctx);
    return r->Create(ctx, nullptr, logger, "t", type, r->CreateOptions(type)).error();
  }
  if (kind == "dns") {
    auto r = LookupService<adapter::DNSTransportRegistry>(ctx);
    return r->CreateDNSTransport(ctx, logger, "t", type, r->CreateOptions(type)).error();
  }
  // A kind that matched none of the names above ends up here, so a misspelt kind in a table row is
  // looked up as a service.
  auto r = LookupService<adapter::ServiceRegistry>(ctx);
  return r->Create(ctx, logger, "t", type, r->CreateOptions(type)).error();
}

// Goes straight to creation, without JSON, so the message compared is the registry's or the type's
// own. An empty expected message means that creation must succeed, as in the hosts row.
TEST(BuiltinRegistries, RefusingRowsGiveTheirMessages) {
  auto ctx = Context(corvane::Context::Background());
  struct Case {
    const char* kind;
    const char* type;
    const char* message;
  } cases[] = {
      {"inbound", "shadowsocksr", "ShadowsocksR is deprecated and removed in Corvane 1.6.0"},
      {"outbound", "shadowsocksr", "ShadowsocksR is deprecated and removed in Corvane 1.6.0"},
      {"outbound", "wireguard",
       "WireGuard outbound is deprecated in Corvane 1.11.0 and removed in Corvane 1.13.0, use WireGuard "
       "endpoint "
       "instead"},
      {"endpoint", "tailscale", "Tailscale is not included in this build, rebuild with -tags with_tailscale"},
      {"dns", "resolved", "resolved DNS server is only supported on Linux"},
      {"dns", "dhcp", "DHCP is not included in this build, rebuild with -tags with_dhcp"},
      {"dns", "tailscale", "Tailscale is not included in this build, rebuild with -tags with_tailscale"},
      // Built server types: a zero record builds a hosts server and is refused by the others.
      {"dns", "hosts", ""},
      {"dns", "fakeip", "at least one of inet4_range or inet6_range must be set"},
      {"service", "resolved", "resolved service is only supported on Linux"},
      {"service", "derp", "DERP is not included in this build, rebuild with -tags with_tailscale"},
      {"service", "ccm", "CCM is not included in this build, rebuild with -tags with_CCM"},
      {"service", "ocm", "OCM is not included in this build, rebuild with -tags with_ocm"},
      // Unknown names, in every registry, and names differing only in case.
      {"inbound", "Mixed", "outbound type not found: Mixed"},
      {"inbound", "wireguard", "outbound type not found: wireguard"},
      {"outbound", "dns", "outbound type not found: dns"},
      {"endpoint", "nope", "outbound type not found: nope"},
      {"dns", "nope", "transport type not found: nope"},
      {"service", "nope", "outbound type not found: nope"},
  };
  for (const auto& c : cases) {
    // The comparison covers the whole text, punctuation included. The kind is streamed along with
    // the type because the same type name appears under several kinds, for example shadowsocksr
    // and tailscale.
    EXPECT_EQ(CreateThrough(ctx, c.kind, c.type).Text(), c.message) << c.kind << " " << c.type;
  }

  // The V2Ray server has no registry, so its constructor is called directly. The assertion on ok
  // ends the test before the text is compared if a server was made after all.
  auto v2ray = experimental::NewV2RayServer(nullptr, option::V2RayAPIOptions{});
  ASSERT_FALSE(v2ray.ok());
  EXPECT_EQ(v2ray.error().Text(),
            "v2ray api is not included in this build, rebuild with -tags with_v2ray_api");
}

// Shows where decoding stops and creation takes over. A type that can no longer be created still
// has an options record, and that record decides which keys pass: the wireguard outbound accepts
// type and tag but rejects private_key, while shadowsocksr accepts its full set and rejects a
// stray key. Nothing is created here, so a row marked true says only that the JSON was accepted.
TEST(BuiltinRegistries, ConfigurationsDecodeUpToTheRefusal) {
  auto ctx = Context(corvane::Context::Background());
  struct Case {
    const char* name;
    const char* json;
    bool decodes;
  } cases[] = {
      {"wireguard outbound with type and tag only", R"({"outbounds":[{"type":"wireguard","tag":"wg"}]})",
       true},
      {"wireguard outbound with a key",
       R"({"outbounds":[{"type":"wireguard","tag":"wg","private_key":"x"}]})", false},
      {"shadowsocksr outbound in full",
       R"({"outbounds":[{"type":"shadowsocksr","server":"127.0.0.1","server_port":1,"method":"m","obfs":"plain",
          "protocol":"origin","network":"tcp"}]})",
       true},
      {"shadowsocksr outbound with a stray key", R"({"outbounds":[{"type":"shadowsocksr","stray":1}]})",
       false},
      {"inbound type in the wrong case", R"({"inbounds":[{"type":"Mixed"}]})", false},
      {"endpoint wireguard exists, inbound wireguard does not", R"({"inbounds":[{"type":"wireguard"}]})",
       false},
      {"direct outbound", R"({"outbounds":[{"type":"direct","tag":"d"}]})", true},
      {"direct inbound with an override",
       R"({"inbounds":[{"type":"direct","listen":"127.0.0.1","network":"udp","override_address":"192.0.2.1",
          "override_port":53,"udp_timeout":"1m"}]})",
       true},
      {"tproxy inbound", R"({"inbounds":[{"type":"tproxy","network":["tcp","udp"],"listen_port":7893}]})",
       true},
      {"redirect inbound has no network key", R"({"inbounds":[{"type":"redirect","network":"tcp"}]})", false},
      {"tailscale endpoint in full",
       R"({"endpoints":[{"type":"tailscale","tag":"ts","state_directory":"ts","auth_key":"k","hostname":"h",
          "accept_routes":true,"advertise_routes":["10.0.0.0/8"],"advertise_tags":"tag:a","relay_server_port":41641,
          "relay_server_static_endpoints":["192.0.2.1:41641","[2001:db8::1]:41641"],"system_interface_mtu":1280,
          "udp_timeout":300,"detour":"d","connect_timeout":"5s"}]})",
       true},
      {"tailscale endpoint with a named relay endpoint",
       R"({"endpoints":[{"type":"tailscale","relay_server_static_endpoints":["relay.test:1"]}]})", false},
      {"tailscale endpoint with a stray key", R"({"endpoints":[{"type":"tailscale","stray":1}]})", false},
      {"derp service in full",
       R"({"services":[{"type":"derp","tag":"derp","listen":"127.0.0.1","listen_port":443,"config_path":"c",
          "verify_client_endpoint":"ts","verify_client_url":"https://verify.test/","home":"blank",
          "mesh_with":[{"server":"mesh.test","server_port":443,"host":"mesh.test","tls":{"enabled":true}}],
          "mesh_psk":"p","stun":3478,"tls":{"enabled":true}}]})",
       true},
      {"derp service with a stray key", R"({"services":[{"type":"derp","stray":1}]})", false},
      {"ccm service in full",
       R"({"services":[{"type":"ccm","listen":"127.0.0.1","listen_port":8080,"credential_path":"c",
          "users":[{"name":"a","token":"t"}],"headers":{"X-A":"1","X-B":["2","3"]},"detour":"d","usages_path":"u"}]})",
       true},
      {"ocm service with a stray user key",
       R"({"services":[{"type":"ocm","users":[{"name":"a","stray":1}]}]})", false},
  };
  for (const auto& c : cases) {
    auto o = option::ParseOptions(ctx, c.json);
    // The error text is streamed for the case where a row expected to decode was refused. For a
    // row that decoded against expectation it adds nothing useful, and the row name has to
    // identify it.
    EXPECT_EQ(o.ok(), c.decodes) << c.name << ": " << o.error().Text();
  }
}

// Runs one outbound type through both steps, using the same context for ParseOptions and for the
// registry lookup.
TEST(BuiltinRegistries, RaceOutboundChecksItsOptionsThenCreates) {
  auto ctx = Context(corvane::Context::Background());
  auto r = LookupService<adapter::OutboundRegistry>(ctx);
  // Folds the three possible outcomes into one string so that a single comparison covers them: a
  // decoding failure carries the prefix "decode: ", a creation failure is the bare message, and a
  // success lists type, tag, networks and dependencies.
  auto create = [&](const char* json) -> std::string {
    auto o = option::ParseOptions(ctx, json);
    if (!o.ok()) return "decode: " + o.error().Text();
    // A reference into the parsed options, which stay alive until the lambda returns. Only the
    // first outbound of the list is created.
    const auto& ob = o->outbounds.at(0);
    auto made = r->CreateOutbound(ctx, nullptr, nullptr, ob.tag, ob.type, ob.options);
    if (!made.ok()) return made.error().Text();
    std::string text = "created " + (*made)->Type() + "[" + (*made)->Tag() + "] for";
    for (const auto& n : (*made)->Network()) text += " " + n;
    for (const auto& d : (*made)->Dependencies()) text += " after " + d;
    return text;
  };
  // A complete record. The network list yields " udp" and the fallback tag comes back as a
  // dependency, which gives "for udp after game-transport".
  EXPECT_EQ(create(R"({"outbounds":[{"type":"tarvo-race","tag":"game-race","fallback_tag":"game-transport",
      "direct":{"server":"203.0.113.10","server_port":9000},"mow":{"server":"198.51.100.20","server_port":9000},
      "session_id":"00112233445566778899aabbccddeeff","key":"ASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4mrze8",
      "allowed_ports":[9339,22222],"path_mode":"race"}]})"),
            "created tarvo-race[game-race] for udp after game-transport");
  // Decodes, since no key is unknown, and is then refused at creation because neither endpoint is
  // given. The text therefore has no prefix.
  EXPECT_EQ(create(R"({"outbounds":[{"type":"tarvo-race","tag":"game-race","fallback_tag":"game-race"}]})"),
            "tarvo-race requires direct and first relay endpoints");
  // A top-level server key is not part of this record, so decoding fails and CreateOutbound is not
  // reached.
  EXPECT_EQ(create(R"({"outbounds":[{"type":"tarvo-race","tag":"game-race","server":"relay.example"}]})"),
            "decode: json: unknown field \"server\"");
}

TEST(BuiltinRegistries, EachContextHasItsOwnRegistries) {
  auto a = Context(corvane::Context::Background());
  auto b = Context(corvane::Context::Background());
  // Compares the objects' addresses. The check after it converts the creation registry to its
  // options base before comparing, because with several base classes the address of a base part
  // can differ from that of the whole object.
  EXPECT_NE(LookupService<adapter::OutboundRegistry>(a), LookupService<adapter::OutboundRegistry>(b));
  // Decoding and creation use one object per kind.
  EXPECT_EQ(std::static_pointer_cast<void>(option::OutboundOptionsRegistryFromContext(a)).get(),
            static_cast<option::OutboundOptionsRegistry*>(LookupService<adapter::OutboundRegistry>(a).get()));
}

}  // namespace
}  // namespace corvane::include
