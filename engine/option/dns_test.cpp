/*
 * Checks the DNS options from JSON text to records and back. Text is decoded through a context
 * that carries a small server registry, and the result is compared as fields, as re-encoded text
 * or as an error message, where an empty message means success. The tests go from single servers,
 * old and typed, to the whole section with its fakeip block and rcode servers, then the resolved
 * service and a profile read by the root parser. Encoded text is compared character by character,
 * so key order and the omission of default values are part of what is checked.
 */
#include "engine/option/dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/option/options.h"
#include "engine/testing/option_codec.h"

namespace corvane::option {
namespace {

using testing::DecodeText;
using testing::Encoded;

// The server types of the built-in registry with their records.
class TestDNSRegistry : public DNSTransportOptionsRegistry {
 public:
  // Gives the decoder a fresh, empty record to fill for a type name. The null for an unknown name
  // is what "doh" in RefusesBadServers runs into. "legacy" and "legacy_rcode" are absent too,
  // since servers of those types go through the upgrade.
  std::shared_ptr<Record> CreateOptions(std::string_view type) override {
    // Types with the same keys share a record class, so the record alone does not tell "tcp" from
    // "udp"; a test that cares has to compare the server's type as well.
    if (type == "tcp" || type == "udp") return std::make_shared<RemoteDNSServerOptions>();
    if (type == "tls" || type == "quic") return std::make_shared<RemoteTLSDNSServerOptions>();
    if (type == "https" || type == "h3") return std::make_shared<RemoteHTTPSDNSServerOptions>();
    if (type == "hosts") return std::make_shared<HostsDNSServerOptions>();
    if (type == "local") return std::make_shared<LocalDNSServerOptions>();
    if (type == "fakeip") return std::make_shared<FakeIPDNSServerOptions>();
    if (type == "resolved") return std::make_shared<ResolvedDNSServerOptions>();
    if (type == "dhcp") return std::make_shared<DHCPDNSServerOptions>();
    if (type == "tailscale") return std::make_shared<TailscaleDNSServerOptions>();
    return nullptr;
  }
};

// Only the DNS server registry is supplied and the other slots stay null, so documents decoded
// with this context should hold no other elements that need a registry.
ContextPtr Ctx() {
  return WithOptionsRegistries(Context::Background(), nullptr, nullptr, nullptr,
                               std::make_shared<TestDNSRegistry>(), nullptr);
}

// The address is pasted in unescaped, so it must not contain quotes or backslashes. The fixed tag
// "s" reappears in the expected outputs.
std::string Server(const std::string& address) { return R"({"tag":"s","address":")" + address + R"("})"; }

TEST(DNSServerTest, LegacyAddressesUpgrade) {
  struct Case {
    std::string address;
    std::string type;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", "udp", R"({"type":"udp","tag":"s","domain_resolver":{},"server":"192.0.2.1"})"},
      {"192.0.2.1:53", "udp", R"({"type":"udp","tag":"s","domain_resolver":{},"server":"192.0.2.1"})"},
      {"192.0.2.1:5353", "udp",
       R"({"type":"udp","tag":"s","domain_resolver":{},"server":"192.0.2.1","server_port":5353})"},
      {"[2001:db8::1]:53", "udp", R"({"type":"udp","tag":"s","domain_resolver":{},"server":"2001:db8::1"})"},
      {"2001:db8::1", "udp", R"({"type":"udp","tag":"s","domain_resolver":{},"server":"2001:db8::1"})"},
      {"dns.example", "udp", R"({"type":"udp","tag":"s","domain_resolver":{},"server":"dns.example"})"},
      {"dhcp", "udp", R"({"type":"udp","tag":"s","domain_resolver":{},"server":"dhcp"})"},
      {"udp://192.0.2.1:54", "udp",
       R"({"type":"udp","tag":"s","domain_resolver":{},"server":"192.0.2.1","server_port":54})"},
      {"tcp://192.0.2.1:5353", "tcp",
       R"({"type":"tcp","tag":"s","domain_resolver":{},"server":"192.0.2.1","server_port":5353})"},
      {"TCP://192.0.2.1", "tcp", R"({"type":"tcp","tag":"s","domain_resolver":{},"server":"192.0.2.1"})"},
      {"tls://192.0.2.1", "tls", R"({"type":"tls","tag":"s","domain_resolver":{},"server":"192.0.2.1"})"},
      {"tls://dns.example:853", "tls",
       R"({"type":"tls","tag":"s","domain_resolver":{},"server":"dns.example"})"},
      {"quic://192.0.2.1:784", "quic",
       R"({"type":"quic","tag":"s","domain_resolver":{},"server":"192.0.2.1","server_port":784})"},
      {"https://192.0.2.1/dns-query", "https",
       R"({"type":"https","tag":"s","domain_resolver":{},"server":"192.0.2.1"})"},
      {"https://dns.example:443/dns-query", "https",
       R"({"type":"https","tag":"s","domain_resolver":{},"server":"dns.example"})"},
      {"h3://192.0.2.1:8443/q", "h3",
       R"({"type":"h3","tag":"s","domain_resolver":{},"server":"192.0.2.1","server_port":8443,"path":"/q"})"},
      {"https://[2001:db8::1]/", "https",
       R"({"type":"https","tag":"s","domain_resolver":{},"server":"2001:db8::1","path":"/"})"},
      {"dhcp://auto", "dhcp", R"({"type":"dhcp","tag":"s"})"},
      {"dhcp://", "dhcp", R"({"type":"dhcp","tag":"s"})"},
      {"dhcp://Ethernet", "dhcp", R"({"type":"dhcp","tag":"s","interface":"Ethernet"})"},
      {"local", "local", R"({"type":"local","tag":"s","domain_resolver":{}})"},
      {"fakeip", "fakeip", R"({"type":"fakeip","tag":"s"})"},
      {"rcode://refused", "legacy_rcode", R"({"type":"legacy_rcode","tag":"s"})"},
  };
  for (const auto& c : cases) {
    DNSServerOptions server;
    // Decoding is asserted because the checks after it make no sense on a server that failed to
    // decode; the address is printed to identify the case.
    ASSERT_EQ(DecodeText(Ctx(), Server(c.address), server), "") << c.address;
    EXPECT_EQ(server.type, c.type) << c.address;
    EXPECT_EQ(Encoded(Ctx(), server), c.out) << c.address;
  }
}

// The old form has two strategies that must not be swapped: "address_strategy" is for resolving
// the server's own name, "strategy" for the queries sent to it. They get different values here so
// that a mix-up shows. The address fields are expected twice, in the dialer's resolver settings
// and in the legacy_address members.
TEST(DNSServerTest, UpgradeCarriesLegacyFields) {
  DNSServerOptions server;
  ASSERT_EQ(
      DecodeText(Ctx(),
                 R"({"address":"tls://dns.example","address_resolver":"boot","address_strategy":"ipv4_only",)"
                 R"("address_fallback_delay":"200ms","strategy":"prefer_ipv6","detour":"proxy",)"
                 R"("client_subnet":"192.0.2.0/24"})",
                 server),
      "");
  const auto* tls = server.OptionsAs<RemoteTLSDNSServerOptions>();
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(tls->dialer.detour, "proxy");
  ASSERT_TRUE(tls->dialer.domain_resolver.has_value());
  EXPECT_EQ(tls->dialer.domain_resolver->server, "boot");
  EXPECT_EQ(tls->dialer.domain_resolver->strategy, DomainStrategy::kIPv4Only);
  EXPECT_EQ(tls->dialer.fallback_delay, std::chrono::milliseconds(200));
  EXPECT_TRUE(tls->legacy);
  // False for this server, which names a detour and a resolver, and true for the local server
  // below, which names neither.
  EXPECT_FALSE(tls->legacy_default_dialer);
  EXPECT_EQ(tls->legacy_strategy, DomainStrategy::kPreferIPv6);
  EXPECT_EQ(tls->legacy_client_subnet, *Prefix::Parse("192.0.2.0/24"));
  EXPECT_EQ(tls->legacy_address_resolver, "boot");
  EXPECT_EQ(tls->legacy_address_strategy, DomainStrategy::kIPv4Only);
  EXPECT_EQ(tls->legacy_address_fallback_delay, std::chrono::milliseconds(200));
  EXPECT_FALSE(tls->tls.has_value());

  DNSServerOptions local;
  // Spelling out the type "legacy" takes the same upgrade path as leaving the type out.
  ASSERT_EQ(DecodeText(Ctx(), R"({"type":"legacy","address":"local","strategy":"ipv4_only"})", local), "");
  const auto* l = local.OptionsAs<LocalDNSServerOptions>();
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->legacy && l->legacy_default_dialer);
  EXPECT_EQ(l->legacy_strategy, DomainStrategy::kIPv4Only);
  EXPECT_FALSE(l->prefer_system_resolver);

  // A dhcp server takes nothing from the old fields.
  DNSServerOptions dhcp;
  ASSERT_EQ(DecodeText(Ctx(), R"({"address":"dhcp://eth1","detour":"proxy"})", dhcp), "");
  const auto* d = dhcp.OptionsAs<DHCPDNSServerOptions>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->dialer.detour, "");
  EXPECT_FALSE(d->legacy);
}

TEST(DNSServerTest, RefusesBadServers) {
  struct Case {
    const char* in;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"address":"rcode://REFUSED"})", "unknown rcode: REFUSED"},
           {R"({"address":"foo://x"})", "unsupported DNS server scheme: foo"},
           {R"({"address":"dns.example:53"})", "unsupported DNS server scheme: dns.example"},
           {R"({"address":"https:///dns-query"})", "invalid server address"},
           {R"({"address":"tls://"})", "invalid server address"},
           {R"({"address":""})", "invalid server address"},
           {R"({"type":"doh","server":"x"})", "unknown transport type: doh"},
           {R"({"type":"udp","server":"x","bogus":1})", "json: unknown field \"bogus\""},
           {R"({"address":"local","server":"x"})", "json: unknown field \"server\""},
           {R"({"type":"tls","server":"x","tls":{"enabeld":true}})", "json: unknown field \"enabeld\""},
       }) {
    DNSServerOptions server;
    EXPECT_EQ(DecodeText(Ctx(), c.in, server), c.error) << c.in;
  }
  DNSServerOptions server;
  // The JSON is valid; what is wrong is the context, which carries no registry. That has to come
  // back as an error of its own, not as an unknown type.
  EXPECT_EQ(DecodeText(Context::Background(), R"({"type":"udp","server":"x"})", server),
            "missing DNS transport options registry in context");
}

// Input and output must be the same text, so the inputs are written as the encoder writes them:
// type and tag first, then the keys in the order the records declare them, with defaults left out.
// Dialer keys such as "detour" come before "server". A list with one element appears bare, as in
// "path":"/etc/hosts", and one with two appears as an array. Keep to this when adding a case.
TEST(DNSServerTest, TypedServersRoundTrip) {
  for (
      const char* in : {
          R"({"type":"udp","tag":"u","detour":"proxy","server":"192.0.2.1","server_port":5353})",
          R"({"type":"tls","tag":"t","server":"dns.example","tls":{"enabled":true,"server_name":"dns.example"}})",
          R"({"type":"quic","tag":"q","server":"192.0.2.1","tls":{"enabled":true,"insecure":true,"alpn":"doq"}})",
          R"({"type":"https","tag":"h","server":"dns.example","path":"/q","headers":{"X-A":"b"}})",
          R"({"type":"local","tag":"l","bind_interface":"eth0","prefer_system_resolver":true})",
          R"({"type":"fakeip","tag":"f","inet4_range":"198.18.0.0/15","inet6_range":"fc00::/18"})",
          R"({"type":"hosts","tag":"h","path":"/etc/hosts","predefined":{"a.example":["192.0.2.1","2001:db8::1"]}})",
          R"({"type":"dhcp","interface":"eth0"})",
          R"({"type":"resolved","service":"resolved","accept_default_resolvers":true})",
          R"({"type":"tailscale","endpoint":"ts","accept_default_resolvers":true})",
      }) {
    DNSServerOptions server;
    ASSERT_EQ(DecodeText(Ctx(), in, server), "") << in;
    EXPECT_EQ(Encoded(Ctx(), server), in);
  }
}

// Sets the section's keys to non-default values, because a default would be dropped and break the
// comparison. The client settings, such as "strategy" and "cache_capacity", sit at the top level
// of the section in JSON although they live in the nested client record.
TEST(DNSOptionsTest, SectionRoundTrip) {
  const char* in =
      R"({"servers":[{"type":"local","tag":"dns-local"}],"rules":[{"domain":"a","server":"dns-local"}],)"
      R"("final":"dns-local","reverse_mapping":true,"strategy":"prefer_ipv4","disable_cache":true,)"
      R"("disable_expire":true,"independent_cache":true,"cache_capacity":4096,"client_subnet":"192.0.2.0/24"})";
  DNSOptions dns;
  ASSERT_EQ(DecodeText(Ctx(), in, dns), "");
  EXPECT_EQ(Encoded(Ctx(), dns), in);
  EXPECT_EQ(dns.raw.client.cache_capacity, 4096u);

  // The section is read into two records, raw and legacy; a key that belongs to neither must still
  // be refused.
  DNSOptions bad;
  EXPECT_EQ(DecodeText(Ctx(), R"({"server":[]})", bad), "json: unknown field \"server\"");
}

// The old block is folded into the server whose address is "fakeip" and is gone afterwards. Its
// ranges are carried over only when it is enabled; a disabled block gives the same server as no
// block at all.
TEST(DNSOptionsTest, LegacyFakeIPBlock) {
  struct Case {
    const char* name;
    const char* block;
    const char* want_server;
  };
  for (const Case& c : std::vector<Case>{
           {"enabled block gives its ranges",
            R"("fakeip":{"enabled":true,"inet4_range":"198.18.0.0/15","inet6_range":"fc00::/18"},)",
            R"({"type":"fakeip","tag":"f","inet4_range":"198.18.0.0/15","inet6_range":"fc00::/18"})"},
           {"disabled block is dropped", R"("fakeip":{"enabled":false,"inet4_range":"198.18.0.0/15"},)",
            R"({"type":"fakeip","tag":"f"})"},
           {"no block", "", R"({"type":"fakeip","tag":"f"})"},
       }) {
    // The block text brings its own trailing comma, so an empty block still leaves valid JSON.
    std::string in = std::string("{") + c.block + R"("servers":[{"tag":"f","address":"fakeip"}]})";
    DNSOptions dns;
    ASSERT_EQ(DecodeText(Ctx(), in, dns), "") << c.name;
    EXPECT_FALSE(dns.legacy.fakeip.has_value()) << c.name;
    EXPECT_EQ(Encoded(Ctx(), dns), std::string(R"({"servers":[)") + c.want_server + "]}") << c.name;
  }
  // The block reaches only servers of the same section.
  DNSServerOptions alone;
  ASSERT_EQ(DecodeText(Ctx(), R"({"tag":"f","address":"fakeip"})", alone), "");
  EXPECT_FALSE(alone.OptionsAs<FakeIPDNSServerOptions>()->inet4_range.has_value());
}

// The block is reported first, then the server given by address. The second server is typed and
// adds no note, so exactly two names are expected.
TEST(DNSOptionsTest, DeprecationsAreReported) {
  // Declared before the context because the reporter stored there writes to this vector by
  // reference.
  std::vector<std::string> notes;
  ContextPtr ctx = WithValue(Ctx(), kDeprecationReporterKey,
                             DeprecationReporter([&](const DeprecationNote& n) { notes.push_back(n.name); }));
  DNSOptions dns;
  ASSERT_EQ(
      DecodeText(ctx, R"({"fakeip":{"enabled":true},"servers":[{"address":"local"},{"type":"local"}]})", dns),
      "");
  EXPECT_EQ(notes, (std::vector<std::string>{"legacy-dns-fakeip-options", "legacy-dns-transport"}));
}

// Servers that stood for a fixed response code vanish from the section, and whatever named them is
// rewritten to give the code itself. "name_error" comes back as its mnemonic NXDOMAIN. As "final"
// named such a server, the key disappears and a rule without conditions is appended; being last,
// it catches what the earlier rules did not match.
TEST(DNSOptionsTest, RcodeServersBecomePredefinedAnswers) {
  const char* in =
      R"({"servers":[{"tag":"block","address":"rcode://refused"},{"tag":"remote","address":"tls://192.0.2.1"},)"
      R"({"tag":"nx","address":"rcode://name_error"}],)"
      R"("rules":[{"domain":"ads.example","server":"block"},{"domain":"b","server":"remote"},)"
      R"({"type":"logical","mode":"or","rules":[{"domain":"c","server":"nx"}],"server":"block"}],)"
      R"("final":"nx"})";
  DNSOptions dns;
  ASSERT_EQ(DecodeText(Ctx(), in, dns), "");
  // Three servers go in and the two rcode ones are taken out.
  ASSERT_EQ(dns.raw.servers.size(), 1u);
  EXPECT_EQ(dns.raw.servers[0].tag, "remote");
  // "refused" has become the numeric code 5, which the encoder turns back into REFUSED.
  EXPECT_EQ(dns.raw.rules[0].default_options.action.predefined_options.rcode->value, 5);
  // The logical rule's nested rule and the default server named removed
  // servers too; they answer with the code instead of pointing nowhere.
  EXPECT_EQ(
      Encoded(Ctx(), dns),
      R"({"servers":[{"type":"tls","tag":"remote","domain_resolver":{},"server":"192.0.2.1"}],)"
      R"("rules":[{"domain":"ads.example","action":"predefined","rcode":"REFUSED"},)"
      R"({"domain":"b","server":"remote"},)"
      R"({"type":"logical","mode":"or","rules":[{"domain":"c","action":"predefined","rcode":"NXDOMAIN"}],)"
      R"("action":"predefined","rcode":"REFUSED"},)"
      R"({"action":"predefined","rcode":"NXDOMAIN"}]})");
  // Every rule still points at a server that exists or answers by itself.
  for (const auto& rule : dns.raw.rules) EXPECT_TRUE(rule.IsValid());
}

// The first rule's action names no server, so the rewrite must pass over it, and the second names
// a server that stays. Nothing refers to "r", so removing it adds no rule, and "final" keeps its
// value.
TEST(DNSOptionsTest, RcodeRewriteLeavesOtherActionsAlone) {
  DNSOptions dns;
  ASSERT_EQ(DecodeText(Ctx(),
                       R"({"servers":[{"tag":"r","address":"rcode://success"},{"type":"local","tag":"l"}],)"
                       R"("rules":[{"domain":"a","action":"route-options","disable_cache":true},)"
                       R"({"domain":"b","server":"l"}],"final":"l"})",
                       dns),
            "");
  EXPECT_EQ(Encoded(Ctx(), dns),
            R"({"servers":[{"type":"local","tag":"l"}],"rules":[{"domain":"a","action":"route-options",)"
            R"("disable_cache":true},{"domain":"b","server":"l"}],"final":"l"})");
}

TEST(ResolvedServiceOptionsTest, DefaultsAndEncoding) {
  struct Case {
    const char* in;
    const char* listen;
    uint16_t port;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", "127.0.0.53", 53, "{}"},
           {R"({"listen":"127.0.0.1","listen_port":5353})", "127.0.0.1", 5353,
            R"({"listen":"127.0.0.1","listen_port":5353})"},
           {R"({"listen_port":53})", "127.0.0.53", 53, "{}"},
       }) {
    ResolvedServiceOptions o;
    ASSERT_EQ(DecodeText(Ctx(), c.in, o), "") << c.in;
    EXPECT_EQ(o.listen.listen.String(), c.listen);
    EXPECT_EQ(o.listen.listen_port, c.port);
    EXPECT_EQ(Encoded(Ctx(), o), c.out);
    // The holder's accessor must hand out the same port as the field, also when it came from the
    // default.
    EXPECT_EQ(o.TakeListenOptions().listen_port, c.port);
  }
  ResolvedServiceOptions o;
  // This record has a decoder of its own, so the refusal of unknown keys is checked for it
  // separately.
  EXPECT_EQ(DecodeText(Ctx(), R"({"sniff_x":true})", o), "json: unknown field \"sniff_x\"");
}

TEST(DNSOptionsTest, TunnelProfileSectionsDecodeThroughRoot) {
  // The shape of the generated tunnel profile: members sorted, so "action"
  // comes before the conditions.
  auto o = ParseOptions(Ctx(), R"({
    "dns": {"final": "dns-local", "servers": [{"tag": "dns-local", "type": "local"}]},
    "route": {"default_domain_resolver": "dns-local", "final": "direct", "rules": [
      {"action": "route", "ip_is_private": true, "outbound": "direct"},
      {"action": "route", "outbound": "direct", "port": 53},
      {"action": "route-options", "network": "udp",
       "process_path_regex": "(?i)(?:^|[\\/])(?:game\\.exe)$", "udp_timeout": "120s"},
      {"action": "route", "network": "udp", "outbound": "game-race", "port": [27015, 27016],
       "process_path_regex": "(?i)(?:^|[\\/])(?:game\\.exe)$"}
    ], "rule_set": [{"tag": "geo", "type": "remote", "url": "https://example.com/geo.srs"}]}
  })");
  // The parser returns either options or an error; the error text is printed so that a failure
  // names the offending key.
  ASSERT_TRUE(o.ok()) << o.error().Text();
  ASSERT_TRUE(o->dns.has_value());
  ASSERT_EQ(o->dns->raw.servers.size(), 1u);
  EXPECT_NE(o->dns->raw.servers[0].OptionsAs<LocalDNSServerOptions>(), nullptr);
  EXPECT_EQ(o->dns->raw.final, "dns-local");
  ASSERT_TRUE(o->route.has_value());
  const auto& rules = o->route->rules;
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_TRUE(rules[0].default_options.conditions.ip_is_private);
  // The profile gives a bare 53, which reads as a list of one port.
  EXPECT_EQ(rules[1].default_options.conditions.port, std::vector<uint16_t>{53});
  // The options of "route" and "route-options" are kept in separate members, so the action name
  // has to be known before the matching member is read.
  EXPECT_EQ(rules[2].default_options.action.action, "route-options");
  EXPECT_EQ(rules[2].default_options.action.route_options_options.udp_timeout, std::chrono::seconds(120));
  // The profile is a raw string, so its double backslashes reach the JSON parser, which reduces
  // them to single ones. The literal here is escaped for C++ instead and yields the same
  // characters.
  EXPECT_EQ(rules[3].default_options.conditions.process_path_regex[0], "(?i)(?:^|[\\/])(?:game\\.exe)$");
  EXPECT_EQ(rules[3].default_options.action.route_options.outbound, "game-race");
  ASSERT_EQ(o->route->rule_set.size(), 1u);
  // The profile names no format for this rule set; decoding filled it in.
  EXPECT_EQ(o->route->rule_set[0].format, "binary");

  // Errors from deep inside a section must come out of the root parser with their text unchanged:
  // first a misspelled key in a route rule, then a bad address in a DNS server.
  auto bad = ParseOptions(Ctx(), R"({"route": {"rules": [{"action": "route", "outbund": "direct"}]}})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "json: unknown field \"outbund\"");
  auto bad_dns = ParseOptions(Ctx(), R"({"dns": {"servers": [{"address": "foo://x"}]}})");
  ASSERT_FALSE(bad_dns.ok());
  EXPECT_EQ(bad_dns.error().Text(), "unsupported DNS server scheme: foo");
}

}  // namespace
}  // namespace corvane::option
