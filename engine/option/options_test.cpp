// The root document: the shapes of the profiles the agent runs, decoded with
// only the registries they need (the protocol records are test doubles with
// the keys those profiles use), and the root's refusals.

#include "engine/option/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "engine/option/tls.h"
#include "engine/option/tun.h"

namespace corvane::option {
namespace {

// --- test doubles of protocol records ---------------------------------------

struct User : Record {
  std::string username;
  std::string password;
  // The Fields visit is the only description of the record, and the strings the tests expect show
  // that keys are written in the order they are visited. A key missing from this list would be
  // refused as an unknown field when a document uses it.
  void Fields(FieldVisitor& v) override {
    v.Field("username", username);
    v.Field("password", password);
  }
};

// The listen options come from ListenOptionsHolder as the member listen, not from a field declared
// here. The legacy-key refusals are tested through this record: "sniff" set to true on a mixed
// inbound is refused, while the same key on a tun inbound is accepted.
struct MixedInboundDouble : Record, ListenOptionsHolder {
  std::vector<User> users;
  std::optional<DomainResolveOptions> domain_resolver;
  bool set_system_proxy = false;
  InboundTLSOptionsContainer tls;
  void Fields(FieldVisitor& v) override {
    // Embed lays the listen keys flat beside the record's own, so "listen_port" and
    // "set_system_proxy" stand at the same level of the inbound object. Visiting listen under a
    // key with Field would nest them and the profiles would no longer decode.
    v.Embed(listen);
    v.Field("users", users);
    v.Field("domain_resolver", domain_resolver);
    v.Field("set_system_proxy", set_system_proxy);
    // The container is embedded and itself brings the key "tls", which is why the tests reach the
    // record through tls.tls: first the container, then its optional content.
    v.Embed(tls);
  }
};

struct ObfsDouble : Record {
  std::string type;
  std::string password;
  void Fields(FieldVisitor& v) override {
    v.Field("type", type);
    v.Field("password", password);
  }
};

// Stands in for the hysteria2 record with keys from both profiles. Three parts are embedded
// (dialer, server, tls), so "server", "server_port" and "detour" would all sit directly in the
// outbound object, while "obfs" is a nested object of its own.
struct Hysteria2OutboundDouble : Record {
  DialerOptions dialer;
  ServerOptions server;
  std::vector<std::string> server_ports;
  Duration hop_interval{};
  int32_t up_mbps = 0;
  int32_t down_mbps = 0;
  // Optional so that an absent "obfs" object can be told from one with empty strings; the tests
  // check that it is set before they read it.
  std::optional<ObfsDouble> obfs;
  std::string password;
  NetworkList network;
  OutboundTLSOptionsContainer tls;
  bool brutal_debug = false;
  void Fields(FieldVisitor& v) override {
    v.Embed(dialer);
    v.Embed(server);
    v.Field("server_ports", server_ports);
    v.Field("hop_interval", hop_interval);
    v.Field("up_mbps", up_mbps);
    v.Field("down_mbps", down_mbps);
    v.Field("obfs", obfs);
    v.Field("password", password);
    v.Field("network", network);
    v.Embed(tls);
    v.Field("brutal_debug", brutal_debug);
  }
};

// A record with several nested server objects beside flat keys. Unlike the hysteria2 double, which
// embeds one ServerOptions, each server here has its own key, so their "server" and "server_port"
// keys can't collide.
struct RaceOutboundDouble : Record {
  DialerOptions dialer;
  // Each one stays unset when its key is absent. The tunnel profile gives "direct" and "mow" only,
  // and its test checks that relay2 then holds no value.
  std::optional<ServerOptions> direct, mow, relay2, relay3;
  std::string path_mode;
  std::string session_id;
  // Kept as the text found in the document. The two profiles write it in different forms, and
  // neither is checked or converted by this double, so a malformed key would not make these tests
  // fail.
  std::string key;
  std::vector<uint16_t> allowed_ports;
  bool allow_any_port = false;
  std::string fallback_tag;
  uint32_t max_payload_size = 0;
  bool diagnostics = false;
  void Fields(FieldVisitor& v) override {
    v.Embed(dialer);
    v.Field("direct", direct);
    v.Field("mow", mow);
    v.Field("relay2", relay2);
    v.Field("relay3", relay3);
    v.Field("path_mode", path_mode);
    v.Field("session_id", session_id);
    v.Field("key", key);
    v.Field("allowed_ports", allowed_ports);
    v.Field("allow_any_port", allow_any_port);
    v.Field("fallback_tag", fallback_tag);
    v.Field("max_payload_size", max_payload_size);
    v.Field("diagnostics", diagnostics);
  }
};

// Has no keys beyond the dial options, so the profiles' DNS server, which carries just a tag and a
// type, decodes into a record left at its defaults.
struct LocalDNSDouble : Record {
  DialerOptions dialer;
  void Fields(FieldVisitor& v) override { v.Embed(dialer); }
};

// Deliberately small: it knows one key, so if the endpoint's "type" or "tag" were handed on to it,
// strict decoding would refuse them as unknown fields.
struct PeerDouble : Record {
  std::string private_key;
  void Fields(FieldVisitor& v) override { v.Field("private_key", private_key); }
};

// An options registry over a table of record makers.
template <typename Interface>
class TableRegistry : public Interface {
 public:
  using Maker = std::function<std::shared_ptr<Record>()>;
  // Takes the table by value and moves it in, so the registry owns its makers and doesn't depend
  // on the caller's map.
  explicit TableRegistry(std::map<std::string, Maker> makers) : makers_(std::move(makers)) {}
  // Makes a fresh record on each call, so two elements of the same type never share state. A type
  // not in the table gives null, which the parser reports as, for example, "unknown inbound type:
  // Mixed"; the lookup is exact, so "Mixed" doesn't find "mixed".
  std::shared_ptr<Record> CreateOptions(std::string_view type) override {
    // The map uses the default string comparison, which can't search by string_view, so the key is
    // copied into a string first.
    auto it = makers_.find(std::string(type));
    return it == makers_.end() ? nullptr : it->second();
  }

 private:
  std::map<std::string, Maker> makers_;
};

// Returns the base pointer whatever T is, so each instance has the same signature and fits
// TableRegistry's Maker without a lambda.
template <typename T>
std::shared_ptr<Record> Make() {
  return std::make_shared<T>();
}

// "mixed" is a double, but "tun" maps to the real TunInboundOptions, so the tun tests exercise the
// engine's own record.
std::shared_ptr<InboundOptionsRegistry> Inbounds() {
  return std::make_shared<TableRegistry<InboundOptionsRegistry>>(
      std::map<std::string, TableRegistry<InboundOptionsRegistry>::Maker>{{"mixed", Make<MixedInboundDouble>},
                                                                          {"tun", Make<TunInboundOptions>}});
}
// "dns" is left out of the table on purpose for the refusal cases: a dns outbound must yield its
// own deprecation message and not "unknown outbound type". "block" maps to StubOptions, which
// accepts no keys beyond the element's type and tag.
std::shared_ptr<OutboundOptionsRegistry> Outbounds() {
  return std::make_shared<TableRegistry<OutboundOptionsRegistry>>(
      std::map<std::string, TableRegistry<OutboundOptionsRegistry>::Maker>{
          {"direct", Make<DirectOutboundOptions>},
          {"block", Make<StubOptions>},
          {"hysteria2", Make<Hysteria2OutboundDouble>},
          {"tarvo-race", Make<RaceOutboundDouble>}});
}
std::shared_ptr<DNSTransportOptionsRegistry> DNSTransports() {
  return std::make_shared<TableRegistry<DNSTransportOptionsRegistry>>(
      std::map<std::string, TableRegistry<DNSTransportOptionsRegistry>::Maker>{
          {"local", Make<LocalDNSDouble>}});
}
std::shared_ptr<EndpointOptionsRegistry> Endpoints() {
  return std::make_shared<TableRegistry<EndpointOptionsRegistry>>(
      std::map<std::string, TableRegistry<EndpointOptionsRegistry>::Maker>{{"wireguard", Make<PeerDouble>}});
}
// ListenOptions serves directly as the service's record here, which works because it is itself a
// Record and needs no wrapper.
std::shared_ptr<ServiceOptionsRegistry> Services() {
  return std::make_shared<TableRegistry<ServiceOptionsRegistry>>(
      std::map<std::string, TableRegistry<ServiceOptionsRegistry>::Maker>{{"ssm-api", Make<ListenOptions>}});
}

// What the agent's profiles need: no endpoint and no service registry.
ContextPtr ProfileContext() {
  // The registries are passed in the order inbound, outbound, endpoint, DNS transport, service.
  // The third and fifth are null, which does no harm while a document has no endpoints or services
  // to look up.
  return WithOptionsRegistries(Context::Background(), Inbounds(), Outbounds(), nullptr, DNSTransports(),
                               nullptr);
}
// Supplies all five registries, for the tests that include endpoints and services and for Encode,
// which must be able to write any document the tests parse.
ContextPtr FullContext() {
  return WithOptionsRegistries(Context::Background(), Inbounds(), Outbounds(), Endpoints(), DNSTransports(),
                               Services());
}

// Uses the full context even for documents parsed with ProfileContext. A failure to encode is
// recorded with EXPECT, since ASSERT can't be used in a function that returns a value, and the
// empty string returned then makes the callers' comparisons fail as well.
std::string Encode(const Record& r) {
  auto text = EncodeToString(FullContext(), r);
  EXPECT_TRUE(text.ok()) << text.error().Text();
  return text.ok() ? *text : std::string();
}

// The generated tunnel profile, with a race part.
constexpr const char* kTunnelProfile =
    R"({"dns":{"final":"dns-local","servers":[{"tag":"dns-local","type":"local"}]},)"
    R"("inbounds":[{"address":["198.18.42.1/30"],"auto_route":true,"interface_name":"Tarvo-KVZR","mtu":1153,)"
    R"("route_exclude_address":["0.0.0.0/8","10.0.0.0/8","100.64.0.0/10","127.0.0.0/8","169.254.0.0/16",)"
    R"("172.16.0.0/12","192.168.0.0/16","198.18.0.0/15","224.0.0.0/3"],"stack":"gvisor","strict_route":false,)"
    R"("tag":"tarvo-game-tun","type":"tun"}],)"
    R"("log":{"disabled":true},)"
    R"("outbounds":[{"tag":"direct","type":"direct"},)"
    R"({"obfs":{"password":"obfs-secret","type":"salamander"},"password":"secret","server":"203.0.113.10",)"
    R"("server_port":8443,"tag":"game-transport","tls":{"alpn":["h3"],"curve_preferences":["X25519"],)"
    R"("enabled":true,"server_name":"relay.example.net"},"type":"hysteria2"},)"
    R"({"allow_any_port":false,"allowed_ports":[9339,22222],"diagnostics":false,)"
    R"("direct":{"server":"203.0.113.10","server_port":9000},)"
    R"("key":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
    R"("mow":{"server":"198.51.100.20","server_port":9000},"path_mode":"race",)"
    R"("session_id":"00112233445566778899aabbccddeeff","tag":"game-race","type":"tarvo-race"}],)"
    R"("route":{"default_domain_resolver":"dns-local","default_interface":"eth0","final":"direct","rules":[)"
    R"({"action":"route","ip_is_private":true,"outbound":"direct"},)"
    R"({"action":"route","outbound":"direct","port":53},)"
    R"({"action":"route-options","network":"udp","process_path_regex":"(?i)(?:^|[\\/])(?:game\\.exe)$",)"
    R"("udp_timeout":"120s"},)"
    R"({"action":"route","network":"udp","outbound":"game-transport","port":443,)"
    R"("process_path_regex":"(?i)(?:^|[\\/])(?:game\\.exe)$"},)"
    R"({"action":"route","network":"udp","outbound":"game-race","port":[9339,22222],)"
    R"("process_path_regex":"(?i)(?:^|[\\/])(?:game\\.exe)$"},)"
    R"({"action":"route","network":["tcp","udp"],"outbound":"game-transport",)"
    R"("process_path_regex":"(?i)(?:^|[\\/])(?:game\\.exe)$"}]}})";

// A proxy-mode profile, with a race outbound.
constexpr const char* kProxyProfile =
    R"({"log":{"level":"warn","timestamp":true},)"
    R"("dns":{"servers":[{"type":"local","tag":"dns-local"}],"final":"dns-local"},)"
    R"("inbounds":[{"type":"mixed","tag":"tarvo-game-proxy","listen":"127.0.0.1","listen_port":20808,)"
    R"("set_system_proxy":false}],)"
    R"("outbounds":[{"type":"hysteria2","tag":"game-transport","server":"relay.example.net","server_port":443,)"
    R"("up_mbps":50,"down_mbps":200,"password":"secret","obfs":{"type":"salamander","password":"o"},)"
    R"("network":["tcp","udp"],"tls":{"enabled":true,"server_name":"relay.example.net","alpn":"h3"}},)"
    R"({"type":"tarvo-race","tag":"game-race","fallback_tag":"game-transport",)"
    R"("direct":{"server":"203.0.113.10","server_port":9000},"mow":{"server":"198.51.100.20","server_port":9000},)"
    R"("session_id":"00112233445566778899aabbccddeeff","key":"ASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4mrze8",)"
    R"("allowed_ports":[9339,22222],"path_mode":"race"}],)"
    R"("route":{"final":"game-transport","auto_detect_interface":false,"default_domain_resolver":"dns-local",)"
    R"("rules":[{"inbound":"tarvo-game-proxy","network":"udp","action":"route-options","udp_timeout":"120s"},)"
    R"({"inbound":"tarvo-game-proxy","network":"udp","action":"route","outbound":"game-race"}]}})";

// Decodes the tunnel profile, checks one value or more from its main sections, then writes and
// reads it again. The ASSERT lines guard the pointer, index and optional accesses that follow
// them, so keep each one ahead of its use.
TEST(ProfileTest, TunnelProfileDecodesWithTheRegistriesItNeeds) {
  auto o = ParseOptions(ProfileContext(), kTunnelProfile);
  ASSERT_TRUE(o.ok()) << o.error().Text();
  ASSERT_TRUE(o->log.has_value());
  EXPECT_TRUE(o->log->disabled);
  ASSERT_EQ(o->inbounds.size(), 1u);
  EXPECT_EQ(o->inbounds[0].type, "tun");
  EXPECT_EQ(o->inbounds[0].tag, "tarvo-game-tun");
  // OptionsAs gives the element's record as the named type, and the result is tested for null
  // before use, so a registry that made some other record ends the test here and not in a bad
  // access.
  auto* tun = o->inbounds[0].OptionsAs<TunInboundOptions>();
  ASSERT_NE(tun, nullptr);
  EXPECT_EQ(tun->interface_name, "Tarvo-KVZR");
  EXPECT_EQ(tun->mtu, 1153u);
  ASSERT_EQ(tun->address.size(), 1u);
  EXPECT_EQ(tun->address[0].String(), "198.18.42.1/30");
  EXPECT_EQ(tun->route_exclude_address.size(), 9u);
  EXPECT_TRUE(tun->auto_route);

  ASSERT_EQ(o->outbounds.size(), 3u);
  EXPECT_NE(o->outbounds[0].OptionsAs<DirectOutboundOptions>(), nullptr);
  auto* hy2 = o->outbounds[1].OptionsAs<Hysteria2OutboundDouble>();
  ASSERT_NE(hy2, nullptr);
  // Build joins the two separate keys "server" and "server_port" into one address, so this one
  // check covers both values and the embedding of ServerOptions.
  EXPECT_EQ(hy2->server.Build().String(), "203.0.113.10:8443");
  ASSERT_TRUE(hy2->obfs && hy2->tls.tls);
  EXPECT_EQ(hy2->obfs->type, "salamander");
  EXPECT_TRUE(hy2->tls.tls->enabled);
  EXPECT_EQ(hy2->tls.tls->alpn, std::vector<std::string>{"h3"});
  EXPECT_EQ(hy2->tls.tls->curve_preferences, std::vector<CurvePreference>{CurvePreference::kX25519});
  auto* race = o->outbounds[2].OptionsAs<RaceOutboundDouble>();
  ASSERT_NE(race, nullptr);
  // The extra parentheses are needed: the preprocessor doesn't treat braces as grouping, so the
  // comma in the list would otherwise split the macro's arguments. The one-element lists above
  // have no comma and do without.
  EXPECT_EQ(race->allowed_ports, (std::vector<uint16_t>{9339, 22222}));
  ASSERT_TRUE(race->mow.has_value());
  EXPECT_EQ(race->mow->server, "198.51.100.20");
  EXPECT_FALSE(race->relay2.has_value());

  ASSERT_TRUE(o->route.has_value());
  EXPECT_EQ(o->route->default_interface, "eth0");
  EXPECT_EQ(o->route->final, "direct");
  ASSERT_TRUE(o->route->default_domain_resolver.has_value());
  // The profile gives the resolver as a bare string; it must land in the server member as if an
  // object with only "server" had been written.
  EXPECT_EQ(o->route->default_domain_resolver->server, "dns-local");
  EXPECT_EQ(o->route->rules.size(), 6u);
  EXPECT_TRUE(o->dns.has_value());
  // The text is kept byte for byte here because the profile has no comments; the comments test
  // below shows that comments don't survive in raw_message.
  EXPECT_EQ(o->raw_message, kTunnelProfile);

  // Written again and read back, the document is stable.
  std::string once = Encode(*o);
  // The second text is compared with the first written one and not with the profile, because
  // writing changes the form: "type" moves to the front of each element and one-element lists lose
  // their brackets. Only from the first written text on must nothing change.
  auto again = ParseOptions(ProfileContext(), once);
  ASSERT_TRUE(again.ok()) << again.error().Text() << "\n" << once;
  EXPECT_EQ(Encode(*again), once);
  // Elements are written "type" first, then "tag", then the type's keys.
  EXPECT_NE(once.find(R"({"type":"tun","tag":"tarvo-game-tun","interface_name":"Tarvo-KVZR","mtu":1153,)"),
            std::string::npos)
      << once;
}

// Every key of the "tun" record, each away from its zero value, in the
// order the record writes them.
constexpr const char* kEveryTunKey =
    R"({"type":"tun","tag":"t","interface_name":"tun9","mtu":1500,"address":["198.18.0.1/30","fd00::1/126"],)"
    R"("auto_route":true,"iproute2_table_index":2100,"iproute2_rule_index":9100,"auto_redirect":true,)"
    R"("auto_redirect_input_mark":"0x1","auto_redirect_output_mark":"0x2","auto_redirect_reset_mark":"0x3",)"
    R"("auto_redirect_nfqueue":101,"auto_redirect_iproute2_fallback_rule_index":32000,"exclude_mptcp":true,)"
    R"("loopback_address":["10.7.0.1"],"strict_route":true,"route_address":["0.0.0.0/1"],)"
    R"("route_address_set":["geoip-a"],"route_exclude_address":["10.0.0.0/8"],)"
    R"("route_exclude_address_set":["geoip-b"],"include_interface":["eth0"],"exclude_interface":["eth1"],)"
    R"("include_uid":[1000],"include_uid_range":["2000:2999"],"exclude_uid":[0],"exclude_uid_range":["1:9"],)"
    R"("include_android_user":[0,10],"include_package":["a.b"],"exclude_package":["c.d"],"udp_timeout":"1m0s",)"
    R"("stack":"gvisor","platform":{"http_proxy":{"enabled":true,"server":"127.0.0.1","server_port":8080}},)"
    R"("endpoint_independent_nat":true,"sniff":true,"gso":true,"inet4_address":["172.19.0.1/30"],)"
    R"("inet6_address":["fdfe::1/126"],"inet4_route_address":["1.0.0.0/8"],"inet6_route_address":["2000::/3"],)"
    R"("inet4_route_exclude_address":["2.0.0.0/8"],"inet6_route_exclude_address":["2001::/16"]})";

// Checks the tun record in both directions: a sample of members after decoding, then the order of
// its keys after writing. A key added to the record should also be added to kEveryTunKey, in the
// place where it is written.
TEST(ProfileTest, TunRecordKeepsEveryKey) {
  std::string doc = std::string(R"({"inbounds":[)") + kEveryTunKey + "]}";
  auto o = ParseOptions(ProfileContext(), doc);
  ASSERT_TRUE(o.ok()) << o.error().Text();
  auto* tun = o->inbounds[0].OptionsAs<TunInboundOptions>();
  ASSERT_NE(tun, nullptr);
  // Marks are given as text and held as numbers: "0x2" becomes 2. On writing they turn into
  // hexadecimal text again.
  EXPECT_EQ(tun->auto_redirect_output_mark.value, 2u);
  EXPECT_EQ(tun->auto_redirect_nfqueue, 101);
  EXPECT_EQ(tun->include_uid_range, std::vector<std::string>{"2000:2999"});
  EXPECT_EQ(tun->udp_timeout.value, std::chrono::minutes(1));
  // Both the platform object and the http_proxy inside it are optional, so both are checked before
  // the next line goes through them.
  ASSERT_TRUE(tun->platform && tun->platform->http_proxy);
  // http_proxy isn't decoded into members; it is indexed by key like plain JSON.
  EXPECT_EQ((*tun->platform->http_proxy)["server_port"], 8080);
  // For a tun inbound the old "sniff" key is still decoded, into the legacy part, whereas a mixed
  // inbound with the same value is refused.
  EXPECT_TRUE(tun->legacy.sniff);
  EXPECT_TRUE(tun->gso);
  EXPECT_EQ(tun->inet6_route_exclude_address.size(), 1u);
  // Written back with the same keys in the same order (one-element lists
  // as their element) and read again to the same document.
  std::string written = Encode(*o);
  // Collects the top-level keys in document order. This needs ordered_json: the plain json type
  // sorts its keys, so a wrong order would go unnoticed. Keys inside "platform" are not compared.
  auto keys = [](const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  };
  auto in = nlohmann::ordered_json::parse(kEveryTunKey);
  auto out = nlohmann::ordered_json::parse(written)["inbounds"][0];
  // Keys are compared instead of whole objects because one-element lists come back without
  // brackets. This also proves that "exclude_uid", whose list holds just 0, is still written: a
  // list with a zero in it is not an unset one.
  EXPECT_EQ(keys(out), keys(in));
  // With two elements, 0 and 10, the list keeps its brackets, so the values can be compared
  // directly; the next line shows the one-element form.
  EXPECT_EQ(out["include_android_user"], in["include_android_user"]);
  EXPECT_EQ(out["loopback_address"], "10.7.0.1");
  auto again = ParseOptions(ProfileContext(), written);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(Encode(*again), written);
}

// Covers the forms the tunnel profile doesn't use: "alpn" as a bare string, a mixed inbound, a
// network list, and a race outbound that names a fallback.
TEST(ProfileTest, ProxyProfileDecodesWithTheRegistriesItNeeds) {
  auto o = ParseOptions(ProfileContext(), kProxyProfile);
  ASSERT_TRUE(o.ok()) << o.error().Text();
  ASSERT_TRUE(o->log.has_value());
  EXPECT_EQ(o->log->level, "warn");
  EXPECT_TRUE(o->log->timestamp);
  ASSERT_EQ(o->inbounds.size(), 1u);
  auto* mixed = o->inbounds[0].OptionsAs<MixedInboundDouble>();
  ASSERT_NE(mixed, nullptr);
  // The first listen is the ListenOptions record inherited from the holder, the second is the
  // address inside it. The next line reads the port through the holder's accessor to show that
  // both ways reach the same options.
  EXPECT_EQ(mixed->listen.listen.String(), "127.0.0.1");
  EXPECT_EQ(mixed->TakeListenOptions().listen_port, 20808);
  ASSERT_EQ(o->outbounds.size(), 2u);
  auto* hy2 = o->outbounds[0].OptionsAs<Hysteria2OutboundDouble>();
  ASSERT_NE(hy2, nullptr);
  EXPECT_EQ(hy2->up_mbps, 50);
  // Build turns the NetworkList into plain names, here the two from the document in their original
  // order.
  EXPECT_EQ(hy2->network.Build(), (std::vector<std::string>{"tcp", "udp"}));
  auto* race = o->outbounds[1].OptionsAs<RaceOutboundDouble>();
  ASSERT_NE(race, nullptr);
  EXPECT_EQ(race->fallback_tag, "game-transport");
  ASSERT_TRUE(o->route.has_value());
  EXPECT_EQ(o->route->final, "game-transport");
  EXPECT_FALSE(o->route->auto_detect_interface);
  EXPECT_EQ(o->route->rules.size(), 2u);
  std::string once = Encode(*o);
  auto again = ParseOptions(ProfileContext(), once);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(Encode(*again), once);
}

// Covers the three comment styles (two slashes, slash-star and hash) and checks that positions in
// errors refer to the text as it was given, comments included.
TEST(ProfileTest, CommentsAreDroppedAndErrorsPointAtRowAndColumn) {
  auto o = ParseOptions(ProfileContext(),
                        "{\n"
                        "  // the loopback proxy\n"
                        "  \"inbounds\": [{\"type\": \"mixed\", /* port */ \"listen_port\": 20808}], # done\n"
                        "  \"$schema\": \"https://example.invalid/schema.json\"\n"
                        "}\n");
  ASSERT_TRUE(o.ok()) << o.error().Text();
  // The value contains two slashes inside a string, so it arrives whole only if the comment
  // remover leaves strings alone.
  EXPECT_EQ(o->schema, "https://example.invalid/schema.json");
  EXPECT_EQ(o->raw_message.find("the loopback proxy"), std::string::npos);
  EXPECT_EQ(o->raw_message.find("port */"), std::string::npos);

  struct Case {
    const char* text;
    const char* error_end;
  };
  // Rows and columns count from 1. In the first text the brace after the trailing comma is
  // character 27 of row 2. In the second, the comment in row 2 still counts as a row, so the bare
  // word is in row 3. For repeated keys the column is that of the key's closing quote: in the last
  // text the second "inbounds" fills columns 18 to 27.
  const Case cases[] = {
      {"{\n  \"log\": {\"level\": \"warn\",}\n}", ": row 2, column 27"},
      {"{\n  # comment\n  \"log\": {\"level\": warn}\n}", ": row 3, column 20"},
      {"{\"log\": {}}\n// trailing comment\n{}", ": row 3, column 1"},
      // Repeated keys are refused, also when their letter case differs.
      {"{\"log\": {\"level\": \"warn\", \"Level\": \"debug\"}}",
       "json: duplicate key \"Level\" (also written \"level\"): row 1, column 33"},
      {"{\"inbounds\": [], \"inbounds\": []}", "json: duplicate key \"inbounds\": row 1, column 27"},
  };
  for (const auto& c : cases) {
    auto r = ParseOptions(ProfileContext(), c.text);
    // ASSERT and not EXPECT, because error() on the next line may be read only from a failed
    // result.
    ASSERT_FALSE(r.ok()) << c.text;
    // Only the end is compared, so the JSON parser's own wording for syntax errors can change
    // freely; the entries for repeated keys give their whole message.
    EXPECT_TRUE(r.error().Text().ends_with(c.error_end)) << r.error().Text();
  }
}

// Folds both outcomes into one string, so a table can compare them alike. The marker can't be
// confused with an empty error text.
std::string DecodeError(const ContextPtr& ctx, const std::string& text) {
  auto o = ParseOptions(ctx, text);
  return o.ok() ? std::string("<accepted>") : o.error().Text();
}

TEST(OptionsTest, RootRefusals) {
  // Built when the test runs because it contains the result of DocumentationSite(), which is also
  // why the error member of Case is a std::string and not a character pointer.
  const std::string legacy_message =
      "legacy inbound fields are deprecated in Corvane 1.11.0 and removed in Corvane 1.13.0, checkout "
      "migration: " +
      DocumentationSite() + "/migration/#migrate-legacy-inbound-fields-to-rule-actions";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // Tag checks use an element's position, counted from 0, when it has no tag. In the list x,
  // untagged, "1", the second element is named 1 and the third repeats it. Two untagged inbounds
  // are 0 and 1 and don't clash, but outbounds and endpoints share one set of names while each
  // counts from 0, so a single untagged one in each gives the duplicate 0. Inbounds have a set of
  // their own.
  const Case cases[] = {
      {"unknown root key", R"({"inbound": []})", R"(json: unknown field "inbound")"},
      {"unknown nested key", R"({"log": {"levle": "info"}})", R"(json: unknown field "levle")"},
      {"unknown key in experimental", R"({"experimental": {"cache_file": {"enabled": true, "x": 1}}})",
       R"(json: unknown field "x")"},
      {"wrong kind", R"({"inbounds": [{"type": "mixed", "listen_port": "80"}]})",
       "json: cannot unmarshal string into field listen_port of type uint16"},
      {"duplicate inbound tag", R"({"inbounds": [{"type":"mixed","tag":"a"},{"type":"tun","tag":"a"}]})",
       "duplicate inbound tag: a"},
      {"untagged inbound collides with its position",
       R"({"inbounds": [{"type":"mixed","tag":"x"},{"type":"mixed"},{"type":"mixed","tag":"1"}]})",
       "duplicate inbound tag: 1"},
      {"untagged inbounds do not collide", R"({"inbounds": [{"type":"mixed"},{"type":"mixed"}]})", ""},
      {"outbound and endpoint share names",
       R"({"outbounds": [{"type":"direct"}], "endpoints": [{"type":"wireguard"}]})",
       "duplicate outbound/endpoint tag: 0"},
      {"outbound tag repeated", R"({"outbounds": [{"type":"direct","tag":"d"},{"type":"block","tag":"d"}]})",
       "duplicate outbound/endpoint tag: d"},
      {"inbound and outbound may share a tag",
       R"({"inbounds": [{"type":"mixed","tag":"t"}], "outbounds": [{"type":"direct","tag":"t"}]})", ""},
      {"legacy inbound field", R"({"inbounds": [{"type":"mixed","sniff":true}]})", legacy_message},
      {"legacy inbound field at zero",
       R"({"inbounds": [{"type":"mixed","sniff":false,"domain_strategy":""}]})", ""},
      {"legacy domain strategy", R"({"inbounds": [{"type":"mixed","domain_strategy":"ipv4_only"}]})",
       legacy_message},
      {"legacy keys of an inbound without listen options", R"({"inbounds": [{"type":"tun","sniff":true}]})",
       ""},
      {"dns outbound", R"({"outbounds": [{"type":"dns","tag":"dns-out"}]})",
       "dns outbound is deprecated in Corvane 1.11.0 and removed in Corvane 1.13.0, use rule actions "
       "instead"},
      {"element without type", R"({"inbounds": [{"tag":"x"}]})", "unknown inbound type: "},
      {"type in another case", R"({"inbounds": [{"type":"Mixed"}]})", "unknown inbound type: Mixed"},
      {"unknown outbound type", R"({"outbounds": [{"type":"vmess"}]})", "unknown outbound type: vmess"},
      {"unknown endpoint type", R"({"endpoints": [{"type":"tailscale"}]})",
       "unknown endpoint type: tailscale"},
      {"unknown service type", R"({"services": [{"type":"derp"}]})", "unknown service type: derp"},
      {"unknown key in the type's part", R"({"outbounds": [{"type":"direct","server":"x"}]})",
       R"(json: unknown field "server")"},
      {"stub record takes no keys", R"({"outbounds": [{"type":"block","tag":"b","mtu":1}]})",
       R"(json: unknown field "mtu")"},
      {"direct override port", R"({"outbounds": [{"type":"direct","override_port":53}]})",
       "destination override fields in direct outbound are deprecated in Corvane 1.11.0 and removed in "
       "Corvane "
       "1.13.0, use route options instead"},
      {"direct override address", R"({"outbounds": [{"type":"direct","override_address":"1.1.1.1"}]})",
       "destination override fields in direct outbound are deprecated in Corvane 1.11.0 and removed in "
       "Corvane "
       "1.13.0, use route options instead"},
      {"direct override port zero", R"({"outbounds": [{"type":"direct","override_port":0}]})", ""},
      {"udp_timeout as fraction", R"({"inbounds": [{"type":"mixed","udp_timeout":1.5}]})",
       "json: cannot unmarshal number into field udp_timeout of type duration"},
      {"resolver without server", R"({"route": {"default_domain_resolver": {"strategy":"ipv4_only"}}})",
       "empty domain_resolver.server"},
      {"resolver of the wrong kind", R"({"route": {"default_domain_resolver": 5}})",
       "json: cannot unmarshal number into field default_domain_resolver of type object"},
      {"root not an object", "[]", "json: cannot unmarshal array into value of type object"},
      {"null element", R"({"inbounds": [{"type":"mixed"}, null]})",
       "json: cannot unmarshal null into field inbounds of type object"},
      {"null value leaves the key unset",
       R"({"log": null, "inbounds": [{"type":"mixed","listen_port":null}]})", ""},
  };
  for (const auto& c : cases) {
    // The full context is used so that a refusal comes from the document itself and never from a
    // missing registry.
    std::string got = DecodeError(FullContext(), c.text);
    // An empty error in the table stands for success and is swapped for DecodeError's marker.
    // EXPECT with the case's name lets the remaining cases run after a mismatch.
    EXPECT_EQ(got, c.error.empty() ? "<accepted>" : c.error) << c.name;
  }
}

TEST(OptionsTest, MissingRegistries) {
  // The messages are compared whole, and their wording isn't uniform: the outbound one says
  // "options registry", the other three "fields registry".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"inbounds": [{"type":"mixed"}]})", "missing inbound fields registry in context"},
      {R"({"outbounds": [{"type":"direct"}]})", "missing outbound options registry in context"},
      {R"({"endpoints": [{"type":"wireguard"}]})", "missing endpoint fields registry in context"},
      {R"({"services": [{"type":"ssm-api"}]})", "missing service fields registry in context"},
  };
  for (const auto& [text, error] : cases) {
    // The background context carries no registries, so the first typed element already fails,
    // before its type name is looked at.
    EXPECT_EQ(DecodeError(Context::Background(), text), error);
  }
  // A document without typed elements needs no registry.
  EXPECT_EQ(DecodeError(Context::Background(), R"({"log": {"level": "info"}})"), "<accepted>");
}

TEST(OptionsTest, FrameKeysNeverReachTheTypesRecord) {
  auto o =
      ParseOptions(FullContext(), R"({"endpoints": [{"tag":"wg","type":"wireguard","private_key":"k"}]})");
  ASSERT_TRUE(o.ok()) << o.error().Text();
  // The element's "tag" comes before "type" in this document, so the frame must find its type
  // wherever it stands before the remaining keys go to the record.
  EXPECT_EQ(o->endpoints[0].OptionsAs<PeerDouble>()->private_key, "k");
  EXPECT_EQ(Encode(*o), R"({"endpoints":[{"type":"wireguard","tag":"wg","private_key":"k"}]})");
  // "type" is written even when empty, "tag" only when set.
  Outbound bare;
  // No record is attached to this outbound, so writing an element must also work without the
  // type's part.
  EXPECT_EQ(Encode(bare), R"({"type":""})");
}

// Each case gives an input and the exact text expected when it is written back, so these entries
// fix both the order of the keys and the normal form of the values.
TEST(OptionsTest, OwnedRecordsReadAndWrite) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Values are normalised on writing: 300 seconds become "5m0s", the mark 255 becomes "0xff", the
  // octal "0o10" becomes "0x8", and "64 MB" becomes 64 * 1024 * 1024 = 67108864. Zero values are
  // usually dropped, as with proxy_protocol, but gc_percent 0, oom_killer false and udp_fragment
  // false are kept, so for those an explicit zero must stay distinct from an absent key.
  const Case cases[] = {
      // udp_timeout: whole seconds or a duration text, written as text.
      {R"({"inbounds":[{"type":"mixed","udp_timeout":300}]})",
       R"({"inbounds":[{"type":"mixed","udp_timeout":"5m0s"}]})"},
      {R"({"inbounds":[{"type":"mixed","udp_timeout":"5m"}]})",
       R"({"inbounds":[{"type":"mixed","udp_timeout":"5m0s"}]})"},
      // domain_resolver: a tag or an object, written bare when only the tag is set.
      {R"({"route":{"default_domain_resolver":"dns-local"}})",
       R"({"route":{"default_domain_resolver":"dns-local"}})"},
      {R"({"route":{"default_domain_resolver":{"server":"dns-local","ignored":1}}})",
       R"({"route":{"default_domain_resolver":"dns-local"}})"},
      {R"({"route":{"default_domain_resolver":{"server":"s","strategy":"as_is","rewrite_ttl":60}}})",
       R"({"route":{"default_domain_resolver":{"server":"s","rewrite_ttl":60}}})"},
      {R"({"route":{"default_domain_resolver":{"server":"s","client_subnet":"192.0.2.0/24"}}})",
       R"({"route":{"default_domain_resolver":{"server":"s","client_subnet":"192.0.2.0/24"}}})"},
      {R"({"route":{"default_domain_resolver":""}})", R"({"route":{"default_domain_resolver":{}}})"},
      // certificate: unknown keys ignored, an empty or absent store is "system" and left out.
      {R"({"certificate":{"store":"","certificate_path":"/etc/ca.pem","x":1}})",
       R"({"certificate":{"certificate_path":"/etc/ca.pem"}})"},
      {R"({"certificate":{"store":"mozilla"}})", R"({"certificate":{"store":"mozilla"}})"},
      {R"({"certificate":{"store":"unknown-store"}})", R"({"certificate":{"store":"unknown-store"}})"},
      // route section's own keys.
      {R"({"route":{"default_mark":255,"default_network_type":"wifi","default_fallback_delay":"300ms",)"
       R"("default_network_strategy":"fallback","find_process":true,"geoip":{"path":"geoip.db"}}})",
       R"({"route":{"geoip":{"path":"geoip.db"},"find_process":true,"default_mark":"0xff",)"
       R"("default_network_strategy":"fallback","default_network_type":"wifi","default_fallback_delay":"300ms"}})"},
      // experimental records.
      {R"({"experimental":{"cache_file":{"enabled":true,"rdrc_timeout":"168h"},)"
       R"("clash_api":{"external_controller":"127.0.0.1:9090","access_control_allow_origin":"*"},)"
       R"("v2ray_api":{"listen":"127.0.0.1:8080","stats":{"enabled":true,"users":["a","b"]}},)"
       R"("debug":{"gc_percent":0,"memory_limit":"64 MB","oom_killer":false}}})",
       R"({"experimental":{"cache_file":{"enabled":true,"rdrc_timeout":"168h0m0s"},)"
       R"("clash_api":{"external_controller":"127.0.0.1:9090","access_control_allow_origin":"*"},)"
       R"("v2ray_api":{"listen":"127.0.0.1:8080","stats":{"enabled":true,"users":["a","b"]}},)"
       R"("debug":{"gc_percent":0,"memory_limit":67108864,"oom_killer":false}}})"},
      // NTP with its dial options beside its own keys.
      {R"({"ntp":{"enabled":true,"server":"time.example","server_port":123,"interval":"30m","detour":"direct"}})",
       R"({"ntp":{"enabled":true,"interval":"30m0s","server":"time.example","server_port":123,"detour":"direct"}})"},
      // Dial options in every form.
      {R"({"outbounds":[{"type":"direct","tag":"d","bind_interface":"eth0","inet4_bind_address":"192.0.2.2",)"
       R"("routing_mark":"0o10","connect_timeout":"5s","udp_fragment":false,"domain_resolver":"local",)"
       R"("network_strategy":"hybrid","network_type":["wifi","ethernet"],"fallback_network_type":"cellular",)"
       R"("domain_strategy":"prefer_ipv6","proxy_protocol":0}]})",
       R"({"outbounds":[{"type":"direct","tag":"d","bind_interface":"eth0","inet4_bind_address":"192.0.2.2",)"
       R"("routing_mark":"0x8","connect_timeout":"5s","udp_fragment":false,"domain_resolver":"local",)"
       R"("network_strategy":"hybrid","network_type":["wifi","ethernet"],"fallback_network_type":"cellular",)"
       R"("domain_strategy":"prefer_ipv6"}]})"},
  };
  for (const auto& c : cases) {
    auto o = ParseOptions(FullContext(), c.in);
    ASSERT_TRUE(o.ok()) << c.in << ": " << o.error().Text();
    // Compares text and not parsed JSON, so a change in the order in which a record visits its
    // keys fails here.
    EXPECT_EQ(Encode(*o), c.out) << "from " << c.in;
  }
  // The written form leaves out the default store, so the table above can't show it; the decoded
  // member must be read to see that "system" was filled in.
  auto o = ParseOptions(FullContext(), R"({"certificate":{}})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->certificate->store, "system");
  o = ParseOptions(FullContext(), R"({"inbounds":[{"type":"mixed","udp_timeout":300}]})");
  ASSERT_TRUE(o.ok());
  // The document's 300 is taken as whole seconds; chrono compares across units, so it equals five
  // minutes.
  EXPECT_EQ(o->inbounds[0].OptionsAs<MixedInboundDouble>()->listen.udp_timeout.value,
            std::chrono::minutes(5));
}

TEST(OptionsTest, TLSRecords) {
  // "x25519" is in lower case on purpose: curve names are read without regard to case here and
  // written back as "X25519".
  const char* outbound =
      R"({"outbounds":[{"type":"hysteria2","tls":{"enabled":true,"server_name":"a.example","alpn":["h3","h2"],)"
      R"("min_version":"1.2","curve_preferences":["x25519","P256"],"certificate_public_key_sha256":["AAEC"],)"
      R"("fragment":true,"fragment_fallback_delay":"500ms","ech":{"enabled":true,"config":["x"]},)"
      R"("utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,"public_key":"k","short_id":"0a"}}}]})";
  auto o = ParseOptions(FullContext(), outbound);
  ASSERT_TRUE(o.ok()) << o.error().Text();
  // Refers into a record held by o, so it must not be used after o is assigned the inbound
  // document below.
  auto& tls = *o->outbounds[0].OptionsAs<Hysteria2OutboundDouble>()->tls.tls;
  // The length 3 is passed explicitly because the expected value starts with a zero byte; built
  // from the literal alone, the string would be empty.
  EXPECT_EQ(tls.certificate_public_key_sha256[0].bytes, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(
      Encode(*o),
      R"({"outbounds":[{"type":"hysteria2","tls":{"enabled":true,"server_name":"a.example","alpn":["h3","h2"],)"
      R"("min_version":"1.2","curve_preferences":["X25519","P256"],"certificate_public_key_sha256":"AAEC",)"
      R"("fragment":true,"fragment_fallback_delay":"500ms","ech":{"enabled":true,"config":"x"},)"
      R"("utls":{"enabled":true,"fingerprint":"chrome"},)"
      R"("reality":{"enabled":true,"public_key":"k","short_id":"0a"}}}]})");
  const char* inbound =
      R"({"inbounds":[{"type":"mixed","tls":{"enabled":true,"certificate_path":"c.pem","key_path":"k.pem",)"
      R"("client_authentication":"require-and-verify","acme":{"domain":"a.example"},)"
      R"("reality":{"enabled":true,"handshake":{"server":"b.example","server_port":443,"detour":"d"},)"
      R"("short_id":["", "0a"],"max_time_difference":"1m"}}}]})";
  // Reuses o, which replaces the outbound result and its records.
  o = ParseOptions(FullContext(), inbound);
  ASSERT_TRUE(o.ok()) << o.error().Text();
  auto& in_tls = *o->inbounds[0].OptionsAs<MixedInboundDouble>()->tls.tls;
  EXPECT_EQ(in_tls.client_authentication, ClientAuthType::kRequireAndVerify);
  ASSERT_TRUE(in_tls.acme.has_value());
  // "domain" is given as a bare string and must be read as a list of one.
  EXPECT_EQ(in_tls.acme->domain, std::vector<std::string>{"a.example"});
  // The handshake object mixes "server", "server_port" and "detour" at one level; this line and
  // the next check that they are shared out between its server part and its dialer part.
  EXPECT_EQ(in_tls.reality->handshake.server.server_port, 443);
  EXPECT_EQ(in_tls.reality->handshake.dialer.detour, "d");

  // The text has three characters, without the padding that would complete a group of four, so it
  // is refused, while the four-character value above decodes to three bytes.
  EXPECT_EQ(
      DecodeError(FullContext(),
                  R"({"outbounds":[{"type":"hysteria2","tls":{"certificate_public_key_sha256":"AAE"}}]})"),
      R"(invalid base64 data: "AAE")");
  EXPECT_EQ(DecodeError(FullContext(),
                        R"({"outbounds":[{"type":"hysteria2","tls":{"curve_preferences":"P999"}}]})"),
            "unknown curve name: P999");
  EXPECT_EQ(
      DecodeError(FullContext(), R"({"inbounds":[{"type":"mixed","tls":{"client_authentication":"yes"}}]})"),
      "unknown client authentication type: yes");
  // Strict decoding reaches into the embedded TLS object too: an unknown key there is refused just
  // like one at the root.
  EXPECT_EQ(DecodeError(FullContext(), R"({"outbounds":[{"type":"hysteria2","tls":{"sni":"x"}}]})"),
            R"(json: unknown field "sni")");
}

// Damaged documents end in an error value, never in a crash or a half-filled
// result.
TEST(ProfileTest, DamagedDocumentsFailCleanly) {
  const std::string profile = kProxyProfile;
  // Tries each proper prefix, from the empty text up to the profile without its last brace. The
  // root object closes only at the final character, so none of them is a complete document and
  // each must fail; the full length is left out because it parses.
  for (std::size_t n = 0; n < profile.size(); n++) {
    auto o = ParseOptions(ProfileContext(), profile.substr(0, n));
    EXPECT_FALSE(o.ok()) << n;
  }
  // A fixed seed gives the same damage in each run, so a failure can be reproduced.
  uint32_t seed = 12345;
  auto next = [&seed] {
    // The unsigned 32-bit product wraps around, which is well defined and part of the generator.
    // The next line takes 15 of the upper bits, a number from 0 to 32767, which is more than the
    // profile's length.
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) & 0x7fff;
  };
  // An array of single characters and not a string literal, so there is no hidden terminator and
  // sizeof gives exactly the 15 entries. They include JSON punctuation, comment starters, a zero
  // byte and a byte that never occurs in valid UTF-8.
  const char replacements[] = {'"', '{',  '}', '[', ']', ':',  ',',   '0',
                               'x', '\\', '/', '#', ' ', '\0', '\xff'};
  for (int i = 0; i < 1000; i++) {
    std::string damaged = profile;
    for (int k = 0; k < 3; k++) {
      // Since C++17 the right side of an assignment is evaluated first, so the replacement is
      // drawn before the position and the sequence doesn't depend on the compiler. The same
      // position may be hit twice, or get the character it already had.
      damaged[next() % damaged.size()] = replacements[next() % sizeof(replacements)];
    }
    auto o = ParseOptions(ProfileContext(), damaged);
    // Success is allowed: a character changed inside a tag or a password can leave a valid
    // document. Whatever is accepted must then also be writable, and Encode itself reports a
    // failure to do so.
    if (o.ok()) {
      EXPECT_FALSE(Encode(*o).empty());
    }
  }
}

TEST(OptionsTest, MergeObjectsAndDecodeRemainder) {
  auto ctx = Context::Background();
  ServerOptions a;
  a.server = "first";
  // Only the first record sets a port. The second ServerOptions leaves it at zero, so it isn't
  // written and can't overwrite the 1 in the merged object.
  a.server_port = 1;
  LogOptions log;
  log.level = "info";
  ServerOptions b;
  b.server = "second";
  JsonValue out;
  // The returned error is true when something went wrong, the opposite of the ok() results used
  // elsewhere, so ASSERT_FALSE means success.
  ASSERT_FALSE(MergeObjects(ctx, {&a, &log, &b}, out));
  // Keys keep their first position; later values replace earlier ones.
  EXPECT_EQ(DumpJSON(out), R"({"server":"second","server_port":1,"level":"info"})");

  auto doc = ParseJSON(R"({"server":"x","server_port":2,"level":"debug"})");
  ASSERT_TRUE(doc.ok());
  LogOptions target;
  // The empty ServerOptions serves only to name the keys to remove: "server" and "server_port" go
  // although the instance sets neither, and "level" is left for the log record.
  ASSERT_FALSE(DecodeRemainder(ctx, *doc, ServerOptions{}, target));
  EXPECT_EQ(target.level, "debug");
  // Without removing the frame's keys the strict target refuses them.
  EXPECT_EQ(DecodeRemainder(ctx, *doc, StubOptions{}, target).Text(), R"(json: unknown field "server")");
}

}  // namespace
}  // namespace corvane::option
