/*
 * Fixes the JSON behaviour of route and DNS rules: what round-trips, what is normalised, what is
 * refused and with which message. Two shared helpers run the tables, one for texts that must
 * decode and encode stably and one for texts that must fail. The remaining tests look at decoded
 * members, validity, and rules built by hand to reach the encoder's own checks. A rule first takes
 * its conditions from the object and leaves the other keys to its action, so whether a misspelt
 * key is noticed depends on the action.
 */
#include "engine/option/rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/option/rule_dns.h"
#include "engine/testing/option_codec.h"

namespace corvane::option {
namespace {

using testing::DecodeText;
using testing::Encoded;

// Both texts are compared literally, so key order, spacing and the spelling of values are part of
// what a row asserts.
struct RoundTrip {
  const char* name;
  const char* in;
  const char* out;  // nullptr: same as in
};

// Decodes a row, compares the encoded text, then sends that text through a second decode and
// encode. The second pass matters for rows whose output differs from their input, because it shows
// that the normalised text is itself stable. R needs a default constructor and the decode and
// encode interface that the test codec uses.
template <typename R>
void CheckRoundTrips(const std::vector<RoundTrip>& cases) {
  for (const auto& c : cases) {
    R rule;
    // A failed ASSERT returns from this helper only: the rows after it are skipped, but the
    // calling test goes on.
    ASSERT_EQ(DecodeText(Context::Background(), c.in, rule), "") << c.name;
    EXPECT_EQ(Encoded(Context::Background(), rule), c.out ? c.out : c.in) << c.name;
    // What was written reads back to the same text.
    R again;
    ASSERT_EQ(DecodeText(Context::Background(), Encoded(Context::Background(), rule), again), "") << c.name;
    EXPECT_EQ(Encoded(Context::Background(), again), Encoded(Context::Background(), rule)) << c.name;
  }
}

// The error is the full expected text, not a fragment of it.
struct Refusal {
  const char* name;
  const char* in;
  const char* error;
};

// Uses EXPECT throughout, so one wrong message does not hide the rows that follow. A row that
// decodes without error fails as well, since its result is then the empty string.
template <typename R>
void CheckRefusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    R rule;
    EXPECT_EQ(DecodeText(Context::Background(), c.in, rule), c.error) << c.name;
  }
}

// Every condition key of a route rule, in field order.
constexpr const char* kAllRouteConditions =
    R"({"inbound":["in-a","in-b"],"ip_version":6,"network":"tcp","auth_user":"alice","protocol":["tls","quic"],)"
    R"("client":"chromium","domain":"example.com","domain_suffix":[".example.org","example.net"],)"
    R"("domain_keyword":"ads","domain_regex":"^a+$","geosite":"cn","source_geoip":"private","geoip":"us",)"
    R"("source_ip_cidr":"10.0.0.0/8","source_ip_is_private":true,"ip_cidr":["192.0.2.0/24","2001:db8::/32"],)"
    R"("ip_is_private":true,"source_port":[1000,1001],"source_port_range":"1000:2000","port":53,)"
    R"("port_range":[":100","200:"],"process_name":"game.exe","process_path":"C:\\Games\\game.exe",)"
    R"("process_path_regex":"(?i)steam","package_name":"com.example","user":"root","user_id":[0,1000],)"
    R"("clash_mode":"Global","network_type":["wifi","ethernet"],"network_is_expensive":true,)"
    R"("network_is_constrained":true,"wifi_ssid":"home","wifi_bssid":"00:11:22:33:44:55",)"
    R"("interface_address":{"eth0":["192.0.2.1/32","2001:db8::1/128"]},)"
    R"("network_interface_address":{"wifi":"192.0.2.0/24","cellular":"10.0.0.0/8"},)"
    R"("default_interface_address":"198.51.100.0/24","preferred_by":"tailscale","rule_set":["geo-a","geo-b"],)"
    R"("rule_set_ip_cidr_match_source":true,"invert":true,"rule_set_ipcidr_match_source":true,"outbound":"proxy"})";

// Rows with nullptr are already in canonical form. The others show what the encoder leaves out:
// the "default" type, the "route" action and the "default" reject method, all of which decoding
// fills in again. "mode" is the opposite case and is written even when empty. Note that
// fallback_delay is a bare number under route, while durations such as "1m30s" are strings, and a
// whole two minutes is written as "2m0s".
TEST(RouteRuleTest, ConditionsAndActionsRoundTrip) {
  CheckRoundTrips<Rule>({
      {"every condition key", kAllRouteConditions, nullptr},
      {"only outbound", R"({"outbound":"direct"})", nullptr},
      {"explicit type and action are dropped", R"({"type":"default","action":"route","outbound":"x"})",
       R"({"outbound":"x"})"},
      {"empty object", "{}", "{}"},
      {"route with every option",
       R"({"port":443,"outbound":"proxy","override_address":"192.0.2.1","override_port":8443,)"
       R"("network_strategy":"hybrid","fallback_delay":300,"udp_disable_domain_unmapping":true,)"
       R"("udp_connect":true,"udp_timeout":"1m30s","tls_fragment":true,"tls_fragment_fallback_delay":"500ms",)"
       R"("tls_record_fragment":true})",
       nullptr},
      {"bypass", R"({"network":"udp","action":"bypass","outbound":"direct","udp_connect":true})", nullptr},
      {"route-options", R"({"inbound":"mixed-in","action":"route-options","udp_timeout":"2m0s"})", nullptr},
      {"direct with dial options",
       R"({"action":"direct","bind_interface":"eth0","routing_mark":"0xff","connect_timeout":"5s"})",
       nullptr},
      {"reject default method left out", R"({"port":25,"action":"reject","method":"default"})",
       R"({"port":25,"action":"reject"})"},
      {"reject drop", R"({"port":25,"action":"reject","method":"drop"})", nullptr},
      {"reject reply without drop", R"({"action":"reject","method":"reply","no_drop":true})", nullptr},
      {"hijack-dns", R"({"protocol":"dns","action":"hijack-dns"})", nullptr},
      {"sniff", R"({"action":"sniff","sniffer":["http","tls"],"timeout":"300ms"})", nullptr},
      {"sniff alone", R"({"action":"sniff"})", nullptr},
      {"resolve",
       R"({"action":"resolve","server":"dns-local","strategy":"ipv4_only","disable_cache":true,)"
       R"("rewrite_ttl":60,"client_subnet":"192.0.2.0/24"})",
       nullptr},
      {"logical",
       R"({"type":"logical","mode":"and","rules":[{"port":53},{"network":"udp","invert":true}],)"
       R"("invert":true,"outbound":"dns-out"})",
       nullptr},
      {"logical with action", R"({"type":"logical","mode":"or","rules":[{"port":1}],"action":"reject"})",
       nullptr},
      {"nested logical",
       R"({"type":"logical","mode":"or","rules":[{"type":"logical","mode":"and","rules":[{"port":1}]}]})",
       nullptr},
      {"empty mode is still written", R"({"type":"logical","rules":[{"port":1}]})",
       R"({"type":"logical","mode":"","rules":[{"port":1}]})"},
  });
}

// A misspelt condition is not caught while the conditions are read. It stays among the leftover
// keys, and a strict action such as route, sniff, resolve, bypass or hijack-dns refuses it as its
// own unknown field. Under route-options the leftover key is ignored, so a rule with nothing but
// "bogus" fails because no option is set. Errors in nested rules surface with the same text as at
// the top level.
TEST(RouteRuleTest, RefusesMalformedRules) {
  CheckRefusals<Rule>({
      {"unknown type", R"({"type":"simple","outbound":"x"})", "unknown rule type: simple"},
      {"unknown action", R"({"action":"teleport"})", "unknown rule action: teleport"},
      {"misspelt condition reaches route", R"({"prot":443,"outbound":"x"})", "json: unknown field \"prot\""},
      {"misspelt condition reaches sniff", R"({"action":"sniff","portt":1})",
       "json: unknown field \"portt\""},
      {"misspelt condition reaches resolve", R"({"action":"resolve","srv":"x"})",
       "json: unknown field \"srv\""},
      {"misspelt condition reaches bypass", R"({"action":"bypass","x":1})", "json: unknown field \"x\""},
      {"hijack-dns takes no options", R"({"action":"hijack-dns","outbound":"x"})",
       "json: unknown field \"outbound\""},
      {"empty route-options", R"({"action":"route-options"})", "empty route option action"},
      {"route-options only unknown keys", R"({"action":"route-options","bogus":1})",
       "empty route option action"},
      {"fragment modes exclusive",
       R"({"action":"route-options","tls_fragment":true,"tls_record_fragment":true})",
       "`tls_fragment` and `tls_record_fragment` are mutually exclusive"},
      {"direct with detour", R"({"action":"direct","detour":"proxy"})",
       "detour is not available in the current context"},
      {"reject drop without drop", R"({"action":"reject","method":"drop","no_drop":true})",
       "no_drop is not available in current context"},
      {"reject unknown method", R"({"action":"reject","method":"ignore"})", "unknown reject method: ignore"},
      {"logical sub-rule error", R"({"type":"logical","mode":"and","rules":[{"action":"nope"}]})",
       "unknown rule action: nope"},
      {"logical unknown key", R"({"type":"logical","mode":"and","rules":[],"port":1})",
       "json: unknown field \"port\""},
      {"bad interface type key", R"({"network_interface_address":{"wired":"10.0.0.0/8"}})",
       "unknown interface type: wired"},
  });
}

// The counterpart of the refusals above: reject, route-options and direct ignore keys they do not
// know, so a misspelt condition vanishes without an error. {"prot":443,"action":"reject"} becomes
// a reject with no condition at all. The last row shows that the two fragment options exclude each
// other only under route-options, not under a plain route.
TEST(RouteRuleTest, LenientActionsIgnoreUnknownKeys) {
  CheckRoundTrips<Rule>({
      {"reject ignores misspelt condition", R"({"prot":443,"action":"reject"})", R"({"action":"reject"})"},
      {"route-options ignores unknown", R"({"action":"route-options","udp_connect":true,"extra":1})",
       R"({"action":"route-options","udp_connect":true})"},
      {"direct ignores unknown", R"({"action":"direct","tcp_fast_open":true,"whatever":"x"})",
       R"({"action":"direct","tcp_fast_open":true})"},
      {"route keys under route are not checked",
       R"({"outbound":"x","tls_fragment":true,"tls_record_fragment":true})", nullptr},
  });
}

// An empty object is valid for a route rule, unlike for a headless one, because decoding fills in
// the "route" action and a named action is enough. A logical rule is judged by its nested rules,
// so an empty list makes it invalid, and an empty list one level down does the same to its parent.
TEST(RouteRuleTest, IsValid) {
  struct Case {
    const char* in;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", true},
           {R"({"invert":true})", true},
           {R"({"action":"sniff"})", true},
           {R"({"type":"logical","mode":"and","rules":[]})", false},
           {R"({"type":"logical","mode":"and","rules":[{"port":1}]})", true},
           {R"({"type":"logical","mode":"and","rules":[{"type":"logical","mode":"or","rules":[]}]})", false},
       }) {
    Rule rule;
    ASSERT_EQ(DecodeText(Context::Background(), c.in, rule), "") << c.in;
    EXPECT_EQ(rule.IsValid(), c.valid) << c.in;
  }
  // A default record that was never decoded holds no action name.
  Rule blank;
  // Set by hand because nothing has been decoded, so the action name stays empty and the
  // conditions alone decide.
  blank.type = kRuleTypeDefault;
  EXPECT_FALSE(blank.IsValid());
  // Invert does not count as a condition, so the rule stays invalid until a port is set.
  blank.default_options.conditions.invert = true;
  EXPECT_FALSE(blank.IsValid());
  blank.default_options.conditions.port = {80};
  EXPECT_TRUE(blank.IsValid());
}

// Checks the members behind the text, since a round trip alone would not notice a value that is
// stored under the wrong member and read back from there.
TEST(RouteRuleTest, DecodedFields) {
  Rule rule;
  ASSERT_EQ(DecodeText(Context::Background(), kAllRouteConditions, rule), "");
  const auto& c = rule.default_options.conditions;
  // The input has no "type" and no "action"; decoding stores the defaults by name.
  EXPECT_EQ(rule.type, "default");
  EXPECT_EQ(rule.default_options.action.action, "route");
  // "outbound" is no condition of a route rule: it is left over for the action, which stores it in
  // its route options.
  EXPECT_EQ(rule.default_options.action.route_options.outbound, "proxy");
  EXPECT_EQ(c.ip_version, 6);
  // The text holds a bare 53, which becomes a list of one.
  EXPECT_EQ(c.port, std::vector<uint16_t>{53});
  EXPECT_EQ(c.user_id, (std::vector<int32_t>{0, 1000}));
  EXPECT_EQ(c.network_type, (std::vector<InterfaceType>{InterfaceType::kWIFI, InterfaceType::kEthernet}));
  // Asserted, not expected, because the lines below index into the container.
  ASSERT_EQ(c.network_interface_address.size(), 2u);
  // Entries keep the order of the document, so "cellular" comes second, after "wifi". Each one is
  // a pair of interface type and prefix list.
  EXPECT_EQ(c.network_interface_address[1].first, InterfaceType::kCellular);
  EXPECT_EQ(c.network_interface_address[1].second[0], *Prefix::Parse("10.0.0.0/8"));
  ASSERT_EQ(c.interface_address.size(), 1u);
  EXPECT_EQ(c.interface_address[0].second.size(), 2u);
  EXPECT_TRUE(c.deprecated_ruleset_ipcidr_match_source);

  Rule reject;
  ASSERT_EQ(DecodeText(Context::Background(), R"({"action":"reject"})", reject), "");
  // The method is filled in while decoding, although the encoder leaves "default" out again.
  EXPECT_EQ(reject.default_options.action.reject_options.method, "default");
}

// The input lists its keys in exactly the reverse of the expected order, which proves that the
// descriptions follow an order of their own and not that of the document. "netns" is given too and
// produces no entry.
TEST(DirectActionTest, Descriptions) {
  Rule rule;
  ASSERT_EQ(
      DecodeText(Context::Background(),
                 R"({"action":"direct","fallback_delay":"300ms","domain_strategy":"prefer_ipv6",)"
                 R"("udp_fragment":false,"tcp_multi_path":true,"tcp_fast_open":true,"connect_timeout":"5s",)"
                 R"("reuse_addr":true,"routing_mark":255,"inet6_bind_address":"2001:db8::1",)"
                 R"("inet4_bind_address":"192.0.2.1","bind_interface":"eth0","netns":"ignored"})",
                 rule),
      "");
  // Values are normalised, so the mark 255 appears as 0xff. Flags that are on appear as a bare
  // name, but udp_fragment is reported when explicitly false, which sets it apart from an option
  // that was not given.
  EXPECT_EQ(rule.default_options.action.direct_options.Descriptions(),
            (std::vector<std::string>{
                "bind_interface=eth0", "inet4_bind_address=192.0.2.1", "inet6_bind_address=2001:db8::1",
                "routing_mark=0xff", "reuse_addr", "connect_timeout=5s", "tcp_fast_open", "tcp_multi_path",
                "udp_fragment=false", "domain_strategy=prefer_ipv6", "fallback_delay=300ms"}));
  // With nothing set there is no entry at all, not even for udp_fragment.
  EXPECT_TRUE(DirectActionOptions{}.Descriptions().empty());
}

// Decoding refuses these kinds, so the members are assigned directly to reach the encoder's
// checks. The same object is changed step by step, and each expectation depends on the assignments
// before it.
TEST(RuleEncodingTest, RefusesUnknownKinds) {
  Rule rule;
  rule.type = "weird";
  EXPECT_EQ(Encoded(Context::Background(), rule), "encode: unknown rule type: weird");
  rule.type = kRuleTypeDefault;
  rule.default_options.action.action = "teleport";
  EXPECT_EQ(Encoded(Context::Background(), rule), "encode: unknown rule action: teleport");
  // An empty action name is accepted by the encoder and, with no options set, adds nothing to the
  // output.
  rule.default_options.action.action.clear();
  EXPECT_EQ(Encoded(Context::Background(), rule), "{}");

  DNSRule dns;
  dns.type = kRuleTypeLogical;
  // A valid action for route rules but not for DNS rules, which have their own set and their own
  // message.
  dns.logical_options.action.action = "hijack-dns";
  EXPECT_EQ(Encoded(Context::Background(), dns), "encode: unknown DNS rule action: hijack-dns");
  // The unsupported action is still in place, yet the type is reported, so the type is checked
  // first.
  dns.type = "x";
  EXPECT_EQ(Encoded(Context::Background(), dns), "encode: unknown rule type: x");
}

// Every condition key of a DNS rule, in field order.
constexpr const char* kAllDNSConditions =
    R"({"inbound":"in","ip_version":4,"query_type":["A","AAAA",65280],"network":"udp","auth_user":"bob",)"
    R"("protocol":"dns","domain":"example.com","domain_suffix":".example.org","domain_keyword":"cdn",)"
    R"("domain_regex":"^x","geosite":"cn","source_geoip":"private","geoip":"us","ip_cidr":"192.0.2.0/24",)"
    R"("ip_is_private":true,"ip_accept_any":true,"source_ip_cidr":"10.0.0.0/8","source_ip_is_private":true,)"
    R"("source_port":5353,"source_port_range":"1:2","port":53,"port_range":"53:54","process_name":"a.exe",)"
    R"("process_path":"/usr/bin/a","process_path_regex":"a$","package_name":"p","user":"u","user_id":1,)"
    R"("outbound":"any","clash_mode":"Direct","network_type":"cellular","network_is_expensive":true,)"
    R"("network_is_constrained":true,"wifi_ssid":"s","wifi_bssid":"b",)"
    R"("interface_address":{"en0":"192.0.2.1/32"},"network_interface_address":{"ethernet":"192.0.2.0/24"},)"
    R"("default_interface_address":"192.0.2.0/24","rule_set":"rs","rule_set_ip_cidr_match_source":true,)"
    R"("rule_set_ip_cidr_accept_empty":true,"invert":true,"rule_set_ipcidr_match_source":true,"server":"remote"})";

// DNS rules share the round-trip rules of route rules, with "server" in the place of "outbound",
// which is a condition here. A rewrite_ttl of 0 is written back, so an explicit zero is kept apart
// from an absent value. Query types are normalised to names: 28 comes back as "AAAA". Under
// route-options a "server" key is ignored and dropped, because only the route action takes one.
TEST(DNSRuleTest, ConditionsAndActionsRoundTrip) {
  CheckRoundTrips<DNSRule>({
      {"every condition key", kAllDNSConditions, nullptr},
      {"only server", R"({"server":"dns-local"})", nullptr},
      {"route with options",
       R"({"domain":"a","server":"s","strategy":"prefer_ipv4","disable_cache":true,)"
       R"("rewrite_ttl":0,"client_subnet":"192.0.2.0/24"})",
       nullptr},
      {"route-options", R"({"action":"route-options","rewrite_ttl":30})", nullptr},
      {"reject", R"({"domain":"ads.example","action":"reject","method":"drop"})", nullptr},
      {"predefined rcode name", R"({"action":"predefined","rcode":"NXDOMAIN"})", nullptr},
      {"predefined records",
       R"({"domain":"a.example","action":"predefined","rcode":"NOERROR",)"
       R"("answer":["a.example.\t300\tIN\tA\t192.0.2.1","a.example.\t300\tIN\tAAAA\t2001:db8::1"],)"
       R"("ns":"example.\t60\tIN\tNS\tns.example.","extra":"ns.example.\t60\tIN\tA\t192.0.2.53"})",
       nullptr},
      {"query type number", R"({"query_type":28,"server":"s"})", R"({"query_type":"AAAA","server":"s"})"},
      {"reject ignores unknown keys", R"({"domian":"a","action":"reject","extra":true})",
       R"({"action":"reject"})"},
      {"route-options ignores unknown keys",
       R"({"action":"route-options","disable_cache":true,"server":"s"})",
       R"({"action":"route-options","disable_cache":true})"},
      {"logical",
       R"({"type":"logical","mode":"or","rules":[{"domain":"a"},{"query_type":"AAAA"}],"server":"x"})",
       nullptr},
  });
}

// Names are matched by exact case, so "nxdomain" and "aaaa" are refused although their upper-case
// forms are known. Route and predefined refuse leftover keys, while route-options ignores them:
// with "server" as its only key it has no option set and fails as empty. "abcd" is valid Base64
// and is therefore taken as a binary record, which then fails to parse.
TEST(DNSRuleTest, RefusesMalformedRules) {
  CheckRefusals<DNSRule>({
      {"route action only", R"({"action":"hijack-dns"})", "unknown DNS rule action: hijack-dns"},
      {"unknown type", R"({"type":"x"})", "unknown rule type: x"},
      {"misspelt condition", R"({"domian":"a","server":"s"})", "json: unknown field \"domian\""},
      {"route key on predefined", R"({"action":"predefined","server":"s"})",
       "json: unknown field \"server\""},
      {"empty route-options", R"({"action":"route-options","server":"s"})", "empty DNS route option action"},
      {"reject method", R"({"action":"reject","method":"nope"})", "unknown reject method: nope"},
      {"rcode lower case", R"({"action":"predefined","rcode":"nxdomain"})", "unknown rcode: nxdomain"},
      {"bad query type", R"({"query_type":"aaaa","server":"s"})", "unknown DNS query type: \"aaaa\""},
      {"base64 that is no record", R"({"action":"predefined","answer":"abcd"})", "parse binary DNS record"},
  });
  // Text that is no Base64 is read as zone-file text, whose parser reports.
  for (const char* in :
       {R"({"action":"predefined","answer":"not a record"})", R"({"action":"predefined","answer":1})",
        R"({"action":"predefined","rcode":1.5})", R"({"action":"predefined","rcode":true})"}) {
    DNSRule rule;
    // Only requires that decoding fails; the wording is left open here. The rows cover text that
    // is no record, and values of the wrong JSON kind, including a fractional response code.
    EXPECT_NE(DecodeText(Context::Background(), in, rule), "") << in;
  }
}

TEST(DNSRuleTest, PredefinedValues) {
  DNSRule rule;
  // The rule has to stay alive for the checks below, because they use a reference into its action.
  ASSERT_EQ(DecodeText(Context::Background(), R"({"action":"predefined","rcode":"NXDOMAIN"})", rule), "");
  const auto& p = rule.default_options.action.predefined_options;
  // The code is optional, so its presence is checked before it is read.
  ASSERT_TRUE(p.rcode.has_value());
  // NXDOMAIN is response code 3 in DNS.
  EXPECT_EQ(p.rcode->value, 3);
  // The three record lists stay empty when their keys are absent.
  EXPECT_TRUE(p.answer.empty() && p.ns.empty() && p.extra.empty());

  struct Case {
    const char* in;
    const char* out;
  };
  // A code may be given as a number or a name, and is written back by its name where it has one: 5
  // becomes "REFUSED". "NOTIMPL" is accepted as another spelling and comes back as "NOTIMP". 12
  // has no name here and stays a number.
  for (const Case& c : std::vector<Case>{
           {"5", R"("REFUSED")"},
           {R"("REFUSED")", R"("REFUSED")"},
           {R"("NOTIMPL")", R"("NOTIMP")"},
           {R"("NOTIMP")", R"("NOTIMP")"},
           {"12", "12"},
           {R"("BADCOOKIE")", R"("BADCOOKIE")"},
       }) {
    DNSRule r;
    // The fragment is pasted in unquoted, so a row chooses between a JSON number and a JSON string
    // by carrying its own quotes.
    std::string in = std::string(R"({"action":"predefined","rcode":)") + c.in + "}";
    ASSERT_EQ(DecodeText(Context::Background(), in, r), "") << c.in;
    EXPECT_EQ(Encoded(Context::Background(), r),
              std::string(R"({"action":"predefined","rcode":)") + c.out + "}")
        << c.in;
  }
}

// A record remembers whether it came as Base64 or as zone-file text, and the encoder uses the same
// form again. Without that flag, a binary record would come back as text and the configuration
// would change on a round trip.
TEST(DNSRuleTest, RecordsKeepTheirForm) {
  // A record given as Base64 of its wire form is written back the same way.
  const std::string wire = "AWEBYgAAAQABAAAAAQAEwAACAQ==";  // a.b. 1 IN A 192.0.2.1
  DNSRule rule;
  ASSERT_EQ(DecodeText(Context::Background(), R"({"action":"predefined","answer":")" + wire + R"("})", rule),
            "");
  // Uses at() so that an empty list throws and fails the test instead of reading past the end.
  const auto& rec = rule.default_options.action.predefined_options.answer.at(0);
  EXPECT_TRUE(rec.from_base64);
  // The parsed record can be shown as text whichever form it was given in, with tabs between the
  // parts.
  EXPECT_EQ(rec.record.Text(), "a.b.\t1\tIN\tA\t192.0.2.1");
  EXPECT_EQ(Encoded(Context::Background(), rule), R"({"action":"predefined","answer":")" + wire + R"("})");

  DNSRule text;
  ASSERT_EQ(
      DecodeText(Context::Background(), R"({"action":"predefined","answer":"a.b 1 IN A 192.0.2.1"})", text),
      "");
  EXPECT_FALSE(text.default_options.action.predefined_options.answer.at(0).from_base64);
  EXPECT_EQ(Encoded(Context::Background(), text),
            R"({"action":"predefined","answer":"a.b.\t1\tIN\tA\t192.0.2.1"})");
}

// Follows the route rules: the action named during decoding makes even "{}" valid, while a logical
// rule needs nested rules.
TEST(DNSRuleTest, IsValid) {
  struct Case {
    const char* in;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"server":"s"})", true},
           {R"({"invert":true,"server":"s"})", true},
           {"{}", true},
           {R"({"type":"logical","mode":"and","rules":[]})", false},
           {R"({"type":"logical","mode":"and","rules":[{"domain":"a"}]})", true},
       }) {
    DNSRule rule;
    ASSERT_EQ(DecodeText(Context::Background(), c.in, rule), "") << c.in;
    EXPECT_EQ(rule.IsValid(), c.valid) << c.in;
  }
  DNSRule blank;
  // Without decoding there is neither an action name nor a condition, so this rule is invalid
  // although "{}" above is valid.
  blank.type = kRuleTypeDefault;
  EXPECT_FALSE(blank.IsValid());
}

}  // namespace
}  // namespace corvane::option
