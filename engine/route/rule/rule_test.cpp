/*
 * Tests routing rules from their JSON text through to what they match, print and refuse. Most
 * tests keep a table of cases: a case's JSON is decoded into options, built into a rule or action,
 * and the result is compared with a wanted value, text or error. Matching runs on an
 * InboundContext that stands for one connection, while a test Env supplies the services a rule
 * looks up, such as rule sets and network state. Anything a rule depends on is therefore put into
 * the Env before the rule is built or matched. The remaining tests cover how options merge over
 * several rules, the reject action's flood window, a real loopback dial, and the selector of
 * process paths.
 */
#include "engine/route/rule/rule.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "base/testing/sockets.h"
#include "engine/adapter/service_map.h"
#include "engine/route/rule/action.h"
#include "engine/route/rule/testing/fakes.h"
#include "engine/testing/coro.h"
#include "engine/testing/option_codec.h"
#include "engine/testing/runtime.h"

namespace corvane::rule {
namespace {

using adapter::InboundContext;

using namespace testing;

// Every matching rule merges its options in turn: later rules override field
// by field, flags once set stay set, and only the first override of address
// or port keeps the destination from before it.
TEST(RouteOptions, MergeAcrossRules) {
  using namespace std::chrono_literals;
  InboundContext m;
  m.destination = Socksaddr::FromFqdn("game.test", 443);
  // Stands for an earlier lookup of game.test. It shows which overrides keep looked-up addresses
  // and which drop them.
  m.destination_addresses = {*IPAddr::Parse("192.0.2.1")};

  RuleActionRouteOptions first;
  first.override_port = 8443;
  first.udp_timeout = 120s;
  first.udp_connect = true;
  first.tls_fragment = true;
  first.network_type = {constant::InterfaceTypeWIFI};
  first.fallback_delay = 300ms;
  first.Apply(m);
  EXPECT_EQ(m.route_original_destination, Socksaddr::FromFqdn("game.test", 443));
  EXPECT_EQ(m.destination, Socksaddr::FromFqdn("game.test", 8443));
  EXPECT_EQ(m.destination_addresses.size(), 1u);  // a port override keeps them
  EXPECT_TRUE(m.tls_fragment);
  // Turning fragmentation on without a fallback delay leaves the delay at zero; no default is
  // filled in at this step.
  EXPECT_EQ(m.tls_fragment_fallback_delay, 0ns);

  RuleActionRouteOptions second;
  // Port 0 here means that the override has no port of its own: the destination below ends up with
  // 8443, the port the first rule set.
  second.override_address = Socksaddr(*IPAddr::Parse("198.51.100.7"), 0);
  second.udp_timeout = 30s;
  second.tls_fragment = true;
  second.tls_fragment_fallback_delay = 50ms;
  second.Apply(m);
  EXPECT_EQ(m.route_original_destination, Socksaddr::FromFqdn("game.test", 443));
  EXPECT_EQ(m.destination, Socksaddr(*IPAddr::Parse("198.51.100.7"), 8443));
  // The looked-up addresses belonged to game.test. Once the destination is a different address
  // they no longer describe it, so an address override drops them.
  EXPECT_TRUE(m.destination_addresses.empty());
  // A plain value is simply replaced by the later rule, even by a smaller one: 120s becomes 30s.
  EXPECT_EQ(m.udp_timeout, 30s);
  EXPECT_EQ(m.tls_fragment_fallback_delay, 50ms);
  // Left unset by the second rule: the first rule's values stay.
  EXPECT_TRUE(m.udp_connect);
  EXPECT_EQ(m.network_type, std::vector<constant::InterfaceType>{constant::InterfaceTypeWIFI});
  EXPECT_EQ(m.fallback_delay, 300ms);

  // An override by name clears the address the earlier rule set.
  RuleActionRouteOptions third;
  third.override_address = Socksaddr::FromFqdn("relay.test", 0);
  third.Apply(m);
  // The port again survives an address override with port 0, so 8443 from the first rule has now
  // outlived two later rules.
  EXPECT_EQ(m.destination, Socksaddr::FromFqdn("relay.test", 8443));
  EXPECT_EQ(m.route_original_destination, Socksaddr::FromFqdn("game.test", 443));
}

TEST(RuleMatch, Table) {
  struct Case {
    const char* name;
    // Domain entries are compared as written against a lowered host: host S.T matches entry "s.t"
    // but never entry "S.T". Lowering goes beyond ASCII, so the Kelvin sign U+212A becomes k and
    // the keyword "kart" is found.
    std::string rule;
    InboundContext flow;
    bool want;
    const char* set = nullptr;  // rules of the set tagged "s"
    // With this set, address ranges are left out of the decision. A rule holding nothing but
    // ip_cidr then matches, inverted or not; an inverted rule that also has port 1 is decided by
    // the port, so a flow to port 1 gives false.
    bool ignore_cidr = false;
  };
  // The agent's pattern: any case, a separator or the start before the name, end anchored.
  const std::string game = R"({"process_path_regex":"(?i)(^|[\\\\/])game\\.exe$"})";
  std::vector<Case> cases = {
      {"no conditions", R"({})", Flow("tcp", "1.1.1.1", 1), true},
      {"no conditions inverted", R"({"invert":true})", Flow("tcp", "1.1.1.1", 1), true},
      {"only outbound", R"({"outbound":"proxy"})", Flow("udp", "1.1.1.1", 1), true},
      {"agent rule: inbound, udp, port", R"({"inbound":"mixed-in","network":"udp","port":[27015,3478]})",
       Flow("udp", "203.0.113.5", 27015), true},
      {"agent rule: other inbound", R"({"inbound":"tun-in","network":"udp"})", Flow("udp", "203.0.113.5", 1),
       false},
      {"network compared exactly", R"({"network":"TCP"})", Flow("tcp", "1.1.1.1", 1), false},
      {"port and cidr: right port", R"({"port":443,"ip_cidr":"10.0.0.0/8"})", Flow("tcp", "10.1.1.1", 443),
       true},
      {"port and cidr: wrong port", R"({"port":443,"ip_cidr":"10.0.0.0/8"})", Flow("tcp", "10.1.1.1", 80),
       false},
      {"port and cidr: wrong address", R"({"port":443,"ip_cidr":"10.0.0.0/8"})", Flow("tcp", "11.1.1.1", 443),
       false},
      {"inverted port: other port", R"({"port":53,"invert":true})", Flow("udp", "1.1.1.1", 443), true},
      {"inverted port: that port", R"({"port":53,"invert":true})", Flow("udp", "1.1.1.1", 53), false},
      {"cidr and private are alternatives", R"({"ip_cidr":"10.0.0.0/8","ip_is_private":true})",
       Flow("tcp", "192.168.1.1", 1), true},
      {"domain is a further alternative", R"({"ip_cidr":"10.0.0.0/8","domain":"example.com"})",
       Flow("tcp", "example.com", 1), true},
      {"cidr host bits ignored", R"({"ip_cidr":"10.1.2.3/8"})", Flow("tcp", "10.200.0.1", 1), true},
      {"mapped address is not in v4 range", R"({"ip_cidr":"10.0.0.0/8"})", Flow("tcp", "::ffff:10.0.0.1", 1),
       false},
      {"mapped private address is private", R"({"ip_is_private":true})", Flow("tcp", "::ffff:10.0.0.1", 1),
       true},
      {"shared space is public", R"({"ip_is_private":true})", Flow("tcp", "100.64.0.1", 1), false},
      {"link-local is not public", R"({"ip_is_private":true})", Flow("tcp", "169.254.1.1", 1), true},
      {"unresolved domain: cidr false", R"({"ip_cidr":"0.0.0.0/0"})", Flow("tcp", "example.com", 1), false},
      {"mapped destination counts as v6", R"({"ip_version":6})", Flow("tcp", "::ffff:10.0.0.1", 1), true},
      {"port range open end", R"({"port_range":"1000:"})", Flow("tcp", "1.1.1.1", 65535), true},
      {"port range reversed matches nothing", R"({"port_range":"2000:1000"})", Flow("tcp", "1.1.1.1", 1500),
       false},
      {"source and destination ports", R"({"source_port_range":":40000","port":80})",
       Flow("tcp", "1.1.1.1", 80, "192.0.2.1", 40000), true},
      {"suffix with dot: subdomain", R"({"domain_suffix":".s.t"})", Flow("tcp", "x.s.t", 1), true},
      {"suffix with dot: itself", R"({"domain_suffix":".s.t"})", Flow("tcp", "s.t", 1), false},
      {"suffix: itself", R"({"domain_suffix":"s.t"})", Flow("tcp", "s.t", 1), true},
      {"suffix: deep subdomain", R"({"domain_suffix":"s.t"})", Flow("tcp", "a.b.s.t", 1), true},
      {"suffix: not inside a label", R"({"domain_suffix":"s.t"})", Flow("tcp", "xs.t", 1), false},
      {"domain: exact only", R"({"domain":"s.t"})", Flow("tcp", "x.s.t", 1), false},
      {"upper-case host lowered", R"({"domain":"s.t"})", Flow("tcp", "S.T", 1), true},
      {"upper-case entry never matches", R"({"domain":"S.T"})", Flow("tcp", "S.T", 1), false},
      {"host lowered beyond ASCII", R"({"domain":"bücher.test"})", Flow("tcp", "BÜCHER.TEST", 1), true},
      {"upper-case entry beyond ASCII never matches", R"({"domain":"BÜCHER.TEST"})",
       Flow("tcp", "BÜCHER.TEST", 1), false},
      {"keyword after lowering: Kelvin sign is k", R"({"domain_keyword":"kart"})",
       Flow("tcp", "\u212AART.test", 1), true},
      {"regex after lowering: dotted capital I is i", R"({"domain_regex":"^istanbul\\.test$"})",
       Flow("tcp", "\u0130STANBUL.TEST", 1), true},
      {"suffix after lowering: Cyrillic", R"({"domain_suffix":"пример.рф"})",
       Flow("tcp", "ИГРА.ПРИМЕР.РФ", 1), true},
      {"keyword inside a label", R"({"domain_keyword":"ads"})", Flow("tcp", "myadserver.com", 1), true},
      {"regex unanchored", R"({"domain_regex":"amp"})", Flow("tcp", "example.com", 1), true},
      {"no host: domain items false", R"({"domain_keyword":""})", Flow("tcp", "1.1.1.1", 1), false},
      {"process regex: agent pattern", game, WithOwner(Flow("udp", "1.1.1.1", 1), "C:\\GAMES\\GAME.EXE"),
       true},
      {"process regex: not a longer name", game,
       WithOwner(Flow("udp", "1.1.1.1", 1), "C:\\Games\\minigame.exe"), false},
      {"process regex: no owner", R"({"process_path_regex":"."})", Flow("udp", "1.1.1.1", 1), false},
      {"process name: last element", R"({"process_name":"Game.exe"})",
       WithOwner(Flow("udp", "1.1.1.1", 1), "C:\\Games\\Game.exe"), true},
      {"process name: case counts", R"({"process_name":"game.exe"})",
       WithOwner(Flow("udp", "1.1.1.1", 1), "C:\\Games\\Game.exe"), false},
      {"process name: forward slashes", R"({"process_name":"Game.exe"})",
       WithOwner(Flow("udp", "1.1.1.1", 1), "/home/u/.wine/drive_c/Game.exe"), true},
      {"logical and", R"({"type":"logical","mode":"and","rules":[{"network":"udp"},{"port":53}]})",
       Flow("udp", "1.1.1.1", 53), true},
      {"logical and: one fails", R"({"type":"logical","mode":"and","rules":[{"network":"udp"},{"port":53}]})",
       Flow("tcp", "1.1.1.1", 53), false},
      {"inverted or: all fail",
       R"({"type":"logical","mode":"or","invert":true,"rules":[{"port":1},{"port":2}]})",
       Flow("tcp", "1.1.1.1", 3), true},
      {"rule-set shares the address group", R"({"ip_cidr":"10.0.0.0/8","rule_set":"s"})",
       Flow("tcp", "d.example", 1), true, R"([{"domain":"d.example"}])"},
      {"rule-set: neither side", R"({"ip_cidr":"10.0.0.0/8","rule_set":"s"})", Flow("tcp", "e.example", 1),
       false, R"([{"domain":"d.example"}])"},
      {"rule-set: both port groups must hold", R"({"port":443,"rule_set":"s"})", Flow("tcp", "d.example", 80),
       false, R"([{"domain":"d.example"}])"},
      {"rule-set: outer cidr, set port", R"({"ip_cidr":"10.0.0.0/8","rule_set":"s"})",
       Flow("tcp", "10.0.0.1", 80), true, R"([{"port":80}])"},
      {"rule-set: outer cidr, set port fails", R"({"ip_cidr":"10.0.0.0/8","rule_set":"s"})",
       Flow("tcp", "10.0.0.1", 81), false, R"([{"port":80}])"},
      {"rule-set cidr tests the source", R"({"rule_set":"s","rule_set_ip_cidr_match_source":true})",
       Flow("tcp", "8.8.8.8", 1, "10.0.0.7"), true, R"([{"ip_cidr":"10.0.0.0/8"}])"},
      {"rule-set cidr tests the destination", R"({"rule_set":"s"})", Flow("tcp", "8.8.8.8", 1, "10.0.0.7"),
       false, R"([{"ip_cidr":"10.0.0.0/8"}])"},
      {"cidr-only rule while answers are ignored", R"({"ip_cidr":"10.0.0.0/8"})",
       Flow("tcp", "example.com", 1), true, nullptr, true},
      {"inverted cidr-only rule while answers are ignored", R"({"ip_cidr":"10.0.0.0/8","invert":true})",
       Flow("tcp", "example.com", 1), true, nullptr, true},
      {"inverted cidr and port while answers are ignored",
       R"({"ip_cidr":"10.0.0.0/8","port":1,"invert":true})", Flow("tcp", "example.com", 1), false, nullptr,
       true},
      {"no Wi-Fi connection", R"({"wifi_ssid":"home"})", Flow("tcp", "1.1.1.1", 1), false},
  };
  for (const auto& c : cases) {
    // A new Env for each case keeps a set tagged "s" from one case out of the next.
    Env env;
    // The set has to exist before the rule is built, because building a rule that names an unknown
    // set fails. Its rules are merged with the outer one: an outer ip_cidr and a set's port 80
    // must both hold, while an outer ip_cidr and a set's domain are alternatives.
    if (c.set) env.AddSet("s", c.set);
    auto rule = env.Build(c.rule);
    ASSERT_TRUE(rule) << c.name << ": " << rule.error().Text();
    // A fatal assertion inside a helper returns only from that helper. This check ends the test
    // here instead of going on with a half-prepared case.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    InboundContext m = c.flow;
    // This belongs to the flow and not to the rule, so it is set on the copy just before matching.
    m.ignore_destination_ip_cidr_match = c.ignore_cidr;
    EXPECT_EQ(adapter::MatchRule(**rule, m), c.want) << c.name << " (" << (*rule)->String() << ")";
  }
}

// A control API server that only tells its mode.
class ModeServer final : public adapter::ClashServer {
 public:
  explicit ModeServer(std::string mode) : mode_(std::move(mode)) {}
  std::string Name() const override { return "clash-api"; }
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  std::string Mode() const override { return mode_; }
  // The list holds just the current mode, so a rule naming another mode finds it neither here nor
  // in Mode().
  std::vector<std::string> ModeList() const override { return {mode_}; }
  // Hands the stream back unwrapped, so a caller goes on with the same connection it passed in.
  adapter::StreamPtr RoutedConnection(ContextPtr, adapter::StreamPtr conn, const InboundContext&,
                                      std::shared_ptr<adapter::Rule>, adapter::OutboundPtr) override {
    return conn;
  }
  adapter::PacketConnPtr RoutedPacketConnection(ContextPtr, adapter::PacketConnPtr conn,
                                                const InboundContext&, std::shared_ptr<adapter::Rule>,
                                                adapter::OutboundPtr) override {
    return conn;
  }

 private:
  // Set once by the constructor and never changed, so a test that needs another mode needs another
  // server.
  std::string mode_;
};

// Letter case is ignored for Cyrillic and accented Latin as well as ASCII, so a comparison that
// folds only ASCII would fail here. With no control API there is no current mode, and the
// condition is false instead of being skipped.
TEST(RuleMatch, ClashModeIgnoresCaseInAnyScript) {
  struct Case {
    const char* configured;
    const char* current;  // nullptr: no control API
    bool want;
  } cases[] = {
      {"Global", "global", true}, {"ГЛОБАЛЬНЫЙ", "глобальный", true}, {"écran", "ÉCRAN", true},
      {"Direct", "Rule", false},  {"Global", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    Env env;
    // A null mode means no service is registered; the test also keeps a null pointer from reaching
    // the std::string parameter. Registration comes before the build so that the rule finds the
    // server in the context.
    if (c.current)
      adapter::RegisterService<adapter::ClashServer>(env.ctx, std::make_shared<ModeServer>(c.current));
    // The mode is pasted into the JSON without escaping, so the names in the table must not hold
    // quotes or backslashes.
    auto rule = env.Build(std::string(R"({"clash_mode":")") + c.configured + "\"}");
    ASSERT_TRUE(rule) << rule.error().Text();
    InboundContext m = Flow("tcp", "1.1.1.1", 1);
    EXPECT_EQ(adapter::MatchRule(**rule, m), c.want);
  }
}

TEST(RuleMatch, NetworkStateThroughTheManager) {
  Env env;
  adapter::NetworkInterface eth;
  eth.name = "eth0";
  eth.type = constant::InterfaceTypeEthernet;
  eth.addresses = {*Prefix::Parse("192.168.1.20/24")};
  adapter::NetworkInterface tun;
  tun.name = "tun0";
  tun.type = constant::InterfaceTypeEthernet;
  tun.addresses = {*Prefix::Parse("172.19.0.1/30")};
  env.network->interfaces = {eth, tun};
  env.network->mine = {"tun0"};
  // The BSSID is compared as an address, not as text: AA-BB-CC-DD-EE-FF matches although case and
  // separators differ. A value that is no hardware address still builds and simply never matches.
  env.network->wifi = {"home", "aa:bb:cc:dd:ee:ff"};
  struct Case {
    const char* rule;
    bool want;
  } cases[] = {
      {R"({"network_type":"ethernet"})", true},
      {R"({"network_type":"wifi"})", false},
      {R"({"default_interface_address":"192.168.1.99"})", true},
      {R"({"default_interface_address":["192.168.1.99","10.0.0.1"]})", false},
      {R"({"interface_address":{"eth0":["192.168.1.99","10.0.0.1"]}})", true},
      {R"({"interface_address":{"wlan9":["0.0.0.0/0"]}})", false},
      {R"({"network_interface_address":{"ethernet":["172.19.0.2"]}})", false},  // our own TUN device
      {R"({"network_interface_address":{"ethernet":["192.168.1.1"]}})", true},
      {R"({"wifi_ssid":"home"})", true},
      {R"({"wifi_bssid":"AA-BB-CC-DD-EE-FF"})", true},
      {R"({"wifi_bssid":"not-a-mac"})", false},
  };
  for (const auto& c : cases) {
    // The rules share one Env and one network state, which stays unchanged during the loop, so the
    // order of the cases does not matter.
    auto rule = env.Build(c.rule);
    ASSERT_TRUE(rule) << c.rule << ": " << rule.error().Text();
    InboundContext m = Flow("tcp", "1.1.1.1", 1);
    EXPECT_EQ(adapter::MatchRule(**rule, m), c.want) << c.rule;
  }
}

TEST(RuleMatch, StatesOfLogicalMembers) {
  Env env;
  auto rule = env.Build(R"({"type":"logical","mode":"and","rules":[{"source_port":40000},{"port":80}]})");
  ASSERT_TRUE(rule);
  InboundContext m = Flow("tcp", "1.1.1.1", 80);
  // Kept by the caller and passed by reference, so the test can see afterwards whether a member's
  // writes leaked out.
  adapter::RuleMatchFlags f;
  // The result is a bit mask of states, not a yes or no. One bit is expected, 1 << 10 or 1024: the
  // two members joined by "and" end in one combined state instead of one state each.
  EXPECT_EQ((*rule)->MatchStatesWithBase(m, f, 0), 1u << 10);
  // A member's own flag writes stay in the member.
  EXPECT_FALSE(f.did_match);
}

TEST(RuleMatch, RuleSetItemKeepsOuterFlags) {
  Env env;
  env.AddSet("s", R"([{"ip_cidr":"10.0.0.0/8"}])");
  auto rule = env.Build(R"({"rule_set":"s","rule_set_ip_cidr_match_source":true})");
  ASSERT_TRUE(rule);
  InboundContext m = Flow("tcp", "8.8.8.8", 1, "10.0.0.7");
  EXPECT_TRUE(adapter::MatchRule(**rule, m));
  EXPECT_FALSE(m.ip_cidr_match_source);
  // Building takes one reference on the set and matching leaves no extra one behind. The static
  // cast is unchecked and relies on the router's sets being TestRuleSet objects.
  EXPECT_EQ(std::static_pointer_cast<TestRuleSet>(env.router->sets["s"])->refs, 1);
}

TEST(RuleBuild, Refusals) {
  // Which error is reported depends on the order of the checks: with empty entries in both domain
  // and domain_suffix, domain is named. A bad member of a logical rule is given by its zero-based
  // place, as in "sub rule[1]", but a member with no conditions yields plain "missing conditions"
  // without a place.
  struct Case {
    const char* rule;
    const char* error;  // for regular expressions: the start of the text
  } cases[] = {
      {R"({"ip_version":5})", "invalid ip version: 5"},
      {R"({"geosite":"cn","port":1})",
       "geosite database is deprecated in Corvane 1.8.0 and removed in Corvane 1.12.0"},
      {R"({"geoip":"cn"})", "geoip database is deprecated in Corvane 1.8.0 and removed in Corvane 1.12.0"},
      {R"({"domain_regex":["a","(b"]})", "parse expression 1: "},
      {R"({"ip_cidr":["1.1.1.1","10.0.0.0/8","bad"]})", "ipcidr: parse [2]: invalid prefix \"bad\""},
      {R"({"port_range":"80"})", "port_range: bad port range: 80"},
      {R"({"source_port_range":"80:x"})",
       "source_port_range: bad port range: 80:x: parse \"x\": invalid syntax"},
      {R"({"port_range":"1:70000"})",
       "port_range: bad port range: 1:70000: parse \"70000\": value out of range"},
      {R"({"domain":["a.b",""],"domain_suffix":[""]})", "domain: empty item is not allowed"},
      {R"({"domain_suffix":[""]})", "domain_suffix: empty item is not allowed"},
      {R"({"process_path_regex":"("})", "process_path_regex: parse expression 0: "},
      {R"({"rule_set":"s","rule_set_ipcidr_match_source":true})",
       "rule_set_ipcidr_match_source is deprecated in Corvane 1.10.0 and removed in Corvane 1.11.0"},
      {R"({"type":"logical","mode":"AND","rules":[{"port":1}]})", "unknown logical mode: AND"},
      {R"({"type":"logical","mode":"and","rules":[]})", "missing conditions"},
      {R"({"type":"logical","mode":"and","rules":[{"port":1},{"type":"logical","mode":"or","rules":[]}]})",
       "missing conditions"},
      {R"({"type":"logical","mode":"and","rules":[{"port":1},{"port_range":"x"}]})",
       "sub rule[1]: port_range: bad port range: x"},
      {R"({"action":"sniff","sniffer":["tls","bogus","http"]})", "action: unknown sniffer: bogus"},
      {R"({"rule_set":"missing"})", "rule-set not found: missing"},
  };
  for (const auto& c : cases) {
    Env env;
    auto rule = env.Build(c.rule);
    ASSERT_FALSE(rule) << c.rule;
    std::string want = c.error;
    // A trailing space in the wanted text marks it as a prefix, since what follows is the regular
    // expression parser's own wording. An exact text must therefore not end in a space, and no
    // text may be empty, because back() needs a character.
    if (want.back() == ' ') {
      EXPECT_EQ(rule.error().Text().rfind(want, 0), 0u) << rule.error().Text();
    } else {
      EXPECT_EQ(rule.error().Text(), want) << c.rule;
    }
  }
  Env env;
  // The same flag together with rule_set is refused in the table above; without a rule_set there
  // is nothing for it to act on.
  auto ignored = env.Build(R"({"rule_set_ipcidr_match_source":true})");
  EXPECT_TRUE(ignored) << "the retired flag alone is ignored";
  option::Rule options;
  ASSERT_EQ(option::testing::DecodeText(env.ctx, R"({"port":1})", options), "");
  // The last argument asks for the outbound check. Rules without an outbound build through Env in
  // the tests above, while here a lone port condition is refused.
  auto checked = NewRule(env.ctx, nullptr, options, true);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Text(), "missing outbound field");
}

// Compares the error's identity instead of its text, so callers can recognise a bad range whatever
// wording is wrapped around it. "80" is refused because a range needs its colon, even for a single
// port.
TEST(RuleBuild, PortRangeErrorsAreBadPortRange) {
  auto item = NewPortRangeItem(false, {"80"});
  ASSERT_FALSE(item);
  EXPECT_TRUE(item.error().Is(ErrBadPortRange()));
}

// Conditions print in a fixed order, not in JSON order, so port and network come out as network
// first. Long lists are cut differently by kind: five ranges show three and "...", five
// expressions show three with no mark, and five ports are all shown.
TEST(RuleBuild, Texts) {
  struct Case {
    const char* rule;
    const char* text;
  } cases[] = {
      {R"({"port":443,"network":"udp","invert":true})", "!(network=udp port=443)"},
      {R"({"ip_cidr":["1.0.0.0/8","2.0.0.0/8","3.0.0.0/8","4.0.0.0/8","5.0.0.0/8"]})",
       "ip_cidr=[1.0.0.0/8 2.0.0.0/8 3.0.0.0/8...]"},
      {R"({"port":[1,2,3,4,5]})", "port=[1 2 3 4 5]"},
      {R"({"domain_regex":["a","b","c","d","e"]})", "domain_regex=[a b c]"},
      {R"({"domain":"a.b","domain_suffix":[".c","d"]})", "domain=a.b domain_suffix=[.c d]"},
      {R"({"type":"logical","mode":"or","rules":[{"port":1},{"network":"tcp"}]})", "port=1 || network=tcp"},
      {R"({"type":"logical","mode":"and","invert":true,"rules":[{"port":1},{"port":2}]})",
       "!(port=1 && port=2)"},
  };
  for (const auto& c : cases) {
    Env env;
    auto rule = env.Build(c.rule);
    ASSERT_TRUE(rule) << c.rule;
    EXPECT_EQ((*rule)->String(), c.text);
  }
}

// A headless rule needs at least one real condition: {"invert":true} alone is refused here,
// although the same text builds as a route rule. A lone query_type is enough.
TEST(HeadlessRule, BuildAndRefusals) {
  struct Case {
    const char* rule;
    const char* error;  // nullptr: built
  } cases[] = {
      {R"({"invert":true})", "missing conditions"},
      {R"({"query_type":"A"})", nullptr},
      {R"({"type":"logical","mode":"xor","rules":[{"port":1}]})", "unknown logical mode: xor"},
      {R"({"type":"logical","mode":"and","rules":[]})", "missing conditions"},
      {R"({"type":"logical","mode":"and","rules":[{"port":1},{"port":2},{"domain_regex":"("}]})", nullptr},
  };
  for (const auto& c : cases) {
    ContextPtr ctx = adapter::ContextWithServiceMap(Context::Background());
    option::HeadlessRule options;
    ASSERT_EQ(option::testing::DecodeText(ctx, c.rule, options), "") << c.rule;
    auto rule = NewHeadlessRule(ctx, options);
    if (c.error) {
      ASSERT_FALSE(rule) << c.rule;
      EXPECT_EQ(rule.error().Text(), c.error);
    } else if (!rule) {
      // Only the start is compared, because the rest comes from the regular expression parser. The
      // broken expression is in the third member, hence index 2.
      EXPECT_EQ(rule.error().Text().rfind("sub rule[2]: domain_regex: parse expression 0: ", 0), 0u)
          << rule.error().Text();
    }
  }
  // Without a network manager the network-state condition restricts nothing.
  ContextPtr bare = adapter::ContextWithServiceMap(Context::Background());
  option::HeadlessRule options;
  ASSERT_EQ(option::testing::DecodeText(bare, R"({"network_type":"wifi","port":1})", options), "");
  auto rule = NewHeadlessRule(bare, options);
  ASSERT_TRUE(rule);
  InboundContext m = Flow("tcp", "1.1.1.1", 1);
  // The port alone decides, and the flow goes to port 1.
  EXPECT_TRUE(adapter::MatchRule(**rule, m));
  // The text shows the port only, so a condition that restricts nothing is not listed either.
  EXPECT_EQ((*rule)->String(), "port=1");
}

// Refusals first reset the connection; too many within the window switch to dropping without an
// answer. ErrorAt takes the time as an argument, so the test moves through the window without
// sleeping.
TEST(RuleAction, RejectFloodWindow) {
  option::RuleAction options;
  ContextPtr ctx = Context::Background();
  ASSERT_EQ(option::testing::DecodeText(ctx, R"({"action":"reject"})", options), "");
  auto built = NewRuleAction(ctx, nullptr, options);
  ASSERT_TRUE(built);
  auto reject = std::static_pointer_cast<RuleActionReject>(*built);
  // A fixed point in time instead of the present one, which makes the offsets below exact on any
  // run.
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // Fifty calls at 0 to 49 ms all stay resets. The call at one second is the 51st inside the
  // window and the first to be dropped.
  for (int i = 0; i < 50; ++i) {
    Error e = reject->ErrorAt(ctx, t0 + std::chrono::milliseconds(i));
    ASSERT_TRUE(e.Is(ErrResetCause())) << i;
    // One error answers both questions: Is finds the cause, and As finds the RejectedError type
    // that marks it as a deliberate refusal.
    ASSERT_NE(e.As<RejectedError>(), nullptr);
  }
  EXPECT_TRUE(reject->ErrorAt(ctx, t0 + std::chrono::seconds(1)).Is(ErrDropCause()));
  // Once the window has emptied, refusals reset again.
  EXPECT_TRUE(reject->ErrorAt(ctx, t0 + std::chrono::seconds(40)).Is(ErrResetCause()));
  EXPECT_EQ(reject->String(), "reject");

  // The texts are shortened in ways a reader of logs should know. A bare fallback_delay of 300 is
  // read as nanoseconds, udp-timeout appears without its value, and bypass without an outbound
  // prints no options at all. The direct action shows up to two options; with three, the last
  // place becomes "...".
  struct Case {
    const char* json;
    const char* text;
  } texts[] = {
      {R"({"action":"route","outbound":"p","udp_timeout":"120s","fallback_delay":300})",
       "route(p,fallback-delay=300ns,udp-timeout)"},
      {R"({"action":"bypass","udp_timeout":"120s","udp_connect":true})", "bypass()"},
      {R"({"action":"bypass","outbound":"d","udp_timeout":"120s","udp_connect":true})",
       "bypass(d,udp-connect)"},
      {R"({"action":"reject","method":"drop"})", "reject(drop)"},
      {R"({"action":"sniff","sniffer":"bittorrent","timeout":"1s"})", "sniff(bittorrent,1s)"},
      {R"({"action":"sniff"})", "sniff"},
      {R"({"action":"hijack-dns"})", "hijack-dns"},
      {R"({"action":"resolve","server":"dns","strategy":"ipv4_only","rewrite_ttl":60})",
       "resolve(dns,ipv4_only,rewrite_ttl=60)"},
      {R"({"action":"route-options","override_address":"[::1]","override_port":53})",
       "route-options(override-address=::1,override-port=53)"},
      {R"({"action":"direct"})", "direct"},
      {R"({"action":"direct","reuse_addr":true})", "direct(reuse_addr)"},
      {R"({"action":"direct","reuse_addr":true,"tcp_fast_open":true})", "direct(reuse_addr,tcp_fast_open)"},
      {R"({"action":"direct","reuse_addr":true,"tcp_fast_open":true,"connect_timeout":"5s"})",
       "direct(reuse_addr,connect_timeout=5s,...)"},
  };
  for (const auto& c : texts) {
    option::RuleAction o;
    ASSERT_EQ(option::testing::DecodeText(ctx, c.json, o), "") << c.json;
    auto a = NewRuleAction(ctx, nullptr, o);
    ASSERT_TRUE(a) << c.json << ": " << a.error().Text();
    EXPECT_EQ((*a)->String(), c.text);
  }
}

// The direct action dials with its own dial options, not the engine's.
TEST(RuleAction, DirectDialsWithItsOwnOptions) {
  corvane::testing::Runtime rt;
  option::RuleAction o;
  ASSERT_EQ(option::testing::DecodeText(rt.ctx, R"({"action":"direct","inet4_bind_address":"127.0.0.2"})", o),
            "");
  auto a = NewRuleAction(rt.ctx, nullptr, o);
  ASSERT_TRUE(a) << a.error().Text();
  auto direct = std::static_pointer_cast<RuleActionDirect>(*a);
  // The action builds its dialer during creation, so it must exist before any connection is routed
  // to it.
  ASSERT_NE(direct->dialer, nullptr);
  // Port choice is left to the system and read back with LocalPort, so parallel runs do not
  // collide.
  int listener = tarvo::testing::Bound(SOCK_STREAM, "127.0.0.1");
  // Listening must come before the dial; a bound socket that does not listen refuses the
  // connection.
  ASSERT_EQ(::listen(listener, 1), 0);
  Socksaddr to(*IPAddr::Parse("127.0.0.1"), tarvo::testing::LocalPort(listener));
  // Runs the dial on the runtime's executor and waits for its result, since DialContext is
  // asynchronous.
  auto conn = corvane::testing::Await(rt.io->get_executor(), direct->dialer->DialContext(rt.ctx, "tcp", to));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  // The kernel has already completed the handshake into the backlog, so this blocking accept
  // returns at once.
  int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_GE(accepted, 0);
  char text[INET_ADDRSTRLEN] = {};
  EXPECT_STREQ(::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text), "127.0.0.2");
  (*conn)->Close();
  ::close(accepted);
  ::close(listener);
}

// The selector answers whether a path is named by some process condition, whether in a route rule,
// inside a logical rule or in a DNS rule. Other conditions such as port play no part, since only a
// path is given to it.
TEST(ProcessSelector, WhatTheRulesNameByPath) {
  ContextPtr ctx = adapter::ContextWithServiceMap(Context::Background());
  std::vector<option::Rule> rules(2);
  ASSERT_EQ(option::testing::DecodeText(ctx, R"({"process_name":"game.exe","port":1,"outbound":"proxy"})",
                                        rules[0]),
            "");
  ASSERT_EQ(option::testing::DecodeText(ctx, R"({"type":"logical","mode":"and","rules":[
                {"process_path_regex":["(?i)\\\\launchers\\\\"]},{"port":2}],"outbound":"proxy"})",
                                        rules[1]),
            "");
  std::vector<option::DNSRule> dns(1);
  ASSERT_EQ(option::testing::DecodeText(ctx, R"({"process_path":"/usr/bin/curl","server":"local"})", dns[0]),
            "");
  auto selects = NewProcessSelector(rules, dns);
  ASSERT_TRUE(selects) << selects.error().Text();
  const std::pair<const char*, bool> cases[] = {
      {"C:\\Games\\game.exe", true},      {"/tmp/game.exe", true}, {"C:\\Games\\Game.exe", false},
      {"D:\\Launchers\\store.exe", true}, {"/usr/bin/curl", true}, {"/usr/bin/wget", false},
  };
  // A process_name is compared with the last path element after either kind of slash and with case
  // kept, so Game.exe is not selected by "game.exe".
  for (const auto& [path, selected] : cases) EXPECT_EQ((*selects)(path), selected) << path;
  option::Rule bad;
  ASSERT_EQ(option::testing::DecodeText(ctx, R"({"process_path_regex":"(","outbound":"proxy"})", bad), "");
  // Decoding accepts the broken expression; it is compiled only when the selector is created, so
  // that is where the error appears.
  EXPECT_FALSE(NewProcessSelector({bad}, {}));
}

TEST(RuleAction, SnifferSelection) {
  RuleActionSniff a;
  a.sniffer_names = {"bittorrent"};
  // An Error converts to true when it holds a failure, so false here means that the build
  // succeeded.
  ASSERT_FALSE(a.Build());
  // One configured name can expand into sniffers for both kinds of traffic: "bittorrent" gives one
  // for streams and two for packets.
  EXPECT_EQ(a.stream_sniffers, std::vector<std::string>{"BitTorrent"});
  EXPECT_EQ(a.packet_sniffers, (std::vector<std::string>{"UTP", "UDPTracker"}));
  RuleActionSniff b;
  b.sniffer_names = {"tls", "nope", "http"};
  EXPECT_EQ(b.Build().Text(), "unknown sniffer: nope");
  // Names are handled in order and the first unknown one ends the build. The entry for "tls" stays
  // and "http" is never reached, so the lists are only partly filled after an error.
  EXPECT_EQ(b.stream_sniffers, std::vector<std::string>{"TLSClientHello"});
}

}  // namespace
}  // namespace corvane::rule
