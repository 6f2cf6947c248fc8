/*
 * Checks DNS rules from their JSON form through building, starting and both matching passes, and
 * the actions they carry. BuildDNS does the decode, build and start for most tests, and Query
 * makes the context they match. The tests are mainly tables whose cases each get a fresh Env, so
 * no fake rule-set or router state leaks between them. The match table follows the order the two
 * passes need: Match first, then MatchAddressLimit with the answer's addresses, and only for rules
 * that have an address limit and matched.
 */
#include <gtest/gtest.h>

#include "engine/route/rule/action.h"
#include "engine/route/rule/rule.h"
#include "engine/route/rule/testing/fakes.h"

namespace corvane::rule {
namespace {

using namespace testing;

// Returns a rule that is already started, so rule-sets are resolved. Failures from building and
// starting come back unchanged, while a decoding failure gets the prefix "decode: ", which keeps a
// typo in a test's JSON from passing as an expected refusal.
Result<std::shared_ptr<adapter::DNSRule>> BuildDNS(Env& env, const std::string& json,
                                                   bool check_server = true) {
  option::DNSRule options;
  std::string err = option::testing::DecodeText(env.ctx, json, options);
  if (!err.empty()) return Error::New("decode: " + err);
  auto rule = NewDNSRule(env.ctx, nullptr, options, check_server);
  if (!rule) return rule;
  if (Error e = (*rule)->Start()) return e;
  return rule;
}

// The name goes in both as the flow's destination and as the domain. The types used are the DNS
// numbers: 1 is A, the default here, and 28 is AAAA.
InboundContext Query(const std::string& name, uint16_t type = 1) {
  InboundContext m = Flow("udp", name, 53);
  m.domain = name;
  m.query_type = type;
  return m;
}

// Parse results are dereferenced unchecked, so pass valid address literals only.
std::vector<IPAddr> Addrs(std::initializer_list<const char*> texts) {
  std::vector<IPAddr> out;
  for (const char* t : texts) out.push_back(*IPAddr::Parse(t));
  return out;
}

TEST(DNSRuleMatch, Table) {
  struct Case {
    const char* name;
    std::string rule;
    InboundContext query;
    bool match;                  // before the answer
    std::vector<IPAddr> answer;  // then against these addresses
    bool address_match;          // asked only when the rule has an address limit
    bool address_limit;
  };
  const std::vector<Case> cases = {
      {"server only", R"({"server":"a"})", Query("x.test"), true, {}, false, false},
      {"invert and server only", R"({"invert":true,"server":"a"})", Query("x.test"), true, {}, false, false},
      {"query type", R"({"query_type":["AAAA"],"server":"a"})", Query("x.test", 1), false, {}, false, false},
      {"query type matches",
       R"({"query_type":"AAAA","server":"a"})",
       Query("x.test", 28),
       true,
       {},
       false,
       false},
      {"ip_cidr alone: answer inside", R"({"ip_cidr":"10.0.0.0/8","server":"a"})", Query("x.test"), true,
       Addrs({"192.0.2.1", "10.9.9.9"}), true, true},
      {"ip_cidr alone: answer outside", R"({"ip_cidr":"10.0.0.0/8","server":"a"})", Query("x.test"), true,
       Addrs({"192.0.2.1"}), false, true},
      {"ip_cidr alone: empty answer",
       R"({"ip_cidr":"10.0.0.0/8","server":"a"})",
       Query("x.test"),
       true,
       {},
       false,
       true},
      {"inverted ip_cidr: answer inside", R"({"ip_cidr":"10.0.0.0/8","invert":true,"server":"a"})",
       Query("x.test"), true, Addrs({"10.1.1.1"}), false, true},
      {"inverted ip_cidr: answer outside", R"({"ip_cidr":"10.0.0.0/8","invert":true,"server":"a"})",
       Query("x.test"), true, Addrs({"192.0.2.1"}), true, true},
      {"domain and ip_cidr: other domain",
       R"({"domain":"a.test","ip_cidr":"10.0.0.0/8","server":"a"})",
       Query("b.test"),
       false,
       {},
       false,
       true},
      {"domain and ip_cidr: domain settles the group",
       R"({"domain":"a.test","ip_cidr":"10.0.0.0/8","server":"a"})", Query("a.test"), true,
       Addrs({"192.0.2.1"}), true, true},
      {"private answer", R"({"ip_is_private":true,"server":"a"})", Query("x.test"), true,
       Addrs({"192.168.1.1"}), true, true},
      {"accept any answer", R"({"ip_accept_any":true,"server":"a"})", Query("x.test"), true,
       Addrs({"203.0.113.1"}), true, true},
      {"accept any: nothing",
       R"({"ip_accept_any":true,"server":"a"})",
       Query("x.test"),
       true,
       {},
       false,
       true},
      {"logical with a private member",
       R"({"type":"logical","mode":"and","rules":[{"domain_suffix":"test"},{"ip_is_private":true}],"server":"a"})",
       Query("x.test"), true, Addrs({"8.8.8.8"}), false, true},
      {"logical over domains only",
       R"({"type":"logical","mode":"or","rules":[{"domain":"a.test"},{"domain":"b.test"}],"server":"a"})",
       Query("b.test"),
       true,
       {},
       false,
       false},
      {"set with cidr rules", R"({"rule_set":"cidr","server":"a"})", Query("x.test"), true,
       Addrs({"172.16.0.1"}), true, true},
      {"set with cidr rules: answer outside", R"({"rule_set":"cidr","server":"a"})", Query("x.test"), true,
       Addrs({"8.8.8.8"}), false, true},
      // The source test is a destination IP-CIDR condition too: set aside
      // before the answer, and no answer can decide it.
      {"set matched on the source",
       R"({"rule_set":"cidr","rule_set_ip_cidr_match_source":true,"server":"a"})",
       Query("x.test"),
       true,
       {},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.AddSet("cidr", R"([{"ip_cidr":"172.16.0.0/12"}])");
    // Says outright that the fake set holds CIDR rules, which the address limit of the set cases
    // depends on. The cast relies on Env storing its sets as TestRuleSet.
    std::static_pointer_cast<TestRuleSet>(env.router->sets["cidr"])->metadata.contains_ip_cidr_rule = true;
    auto rule = BuildDNS(env, c.rule);
    ASSERT_TRUE(rule.ok()) << rule.error().Text();
    // Match writes to its context, so it gets a copy and the case's query stays as written for the
    // second pass.
    InboundContext q = c.query;
    EXPECT_EQ((*rule)->Match(q), c.match);
    EXPECT_FALSE(q.ignore_destination_ip_cidr_match);
    EXPECT_EQ((*rule)->WithAddressLimit(), c.address_limit);
    // A rule that failed the first pass is out, and one without a limit has nothing to ask of the
    // answer, so address_match is read only when both hold.
    if (c.address_limit && c.match) {
      EXPECT_EQ((*rule)->MatchAddressLimit(c.query, c.answer), c.address_match);
    }
  }
}

// The flag is set beforehand, so the test proves that Match clears it rather than merely leaving
// it alone, on a miss as well as on a match.
TEST(DNSRuleMatch, MatchLeavesTheIgnoreFlagCleared) {
  Env env;
  auto rule = BuildDNS(env, R"({"domain":"a.test","server":"a"})");
  ASSERT_TRUE(rule.ok()) << rule.error().Text();
  for (bool matching : {true, false}) {
    InboundContext q = Query(matching ? "a.test" : "b.test");
    q.ignore_destination_ip_cidr_match = true;
    EXPECT_EQ((*rule)->Match(q), matching);
    EXPECT_FALSE(q.ignore_destination_ip_cidr_match);
  }
}

// Before start the rule-set item holds no sets, so nothing is known yet.
TEST(DNSRuleMatch, AddressLimitOfARuleSetNeedsTheStart) {
  Env env;
  env.AddSet("cidr", R"([{"ip_cidr":"172.16.0.0/12"}])");
  std::static_pointer_cast<TestRuleSet>(env.router->sets["cidr"])->metadata.contains_ip_cidr_rule = true;
  // Decodes and builds by hand because BuildDNS would start the rule, and the state before the
  // start is what matters here.
  option::DNSRule options;
  ASSERT_EQ(option::testing::DecodeText(env.ctx, R"({"rule_set":"cidr","server":"a"})", options), "");
  auto rule = NewDNSRule(env.ctx, nullptr, options, true);
  ASSERT_TRUE(rule.ok());
  EXPECT_FALSE((*rule)->WithAddressLimit());
  // An Error converts to true when it holds a failure, so this asserts that the start succeeded.
  ASSERT_FALSE((*rule)->Start());
  EXPECT_TRUE((*rule)->WithAddressLimit());
}

// Pins down which rules are refused and with what text. Texts written in this package are compared
// whole; where a parser adds its own detail, only the field prefix is.
TEST(DNSRuleBuild, Refusals) {
  struct Case {
    std::string rule;
    std::string error;  // empty: built; else the whole text or, ending in "...", its start
    // False stands for a caller that allows route rules without a server; the same JSON is refused
    // under the default.
    bool check_server = true;
  };
  // Some cases fix an order or a boundary. Versions 0 and -1 build, as only positive values are a
  // condition. The empty nested rule is reported without a "sub rule[0]" prefix because the outer
  // validity check already catches it, while the bad version in the last case is found when the
  // member is built.
  const std::vector<Case> cases = {
      {R"({"ip_version":4,"server":"a"})", ""},
      {R"({"ip_version":0,"server":"a"})", ""},
      {R"({"ip_version":-1,"server":"a"})", ""},
      {R"({"ip_version":5,"server":"a"})", "invalid ip version: 5"},
      {R"({"ip_cidr":"10.0.0.0/33","server":"a"})", "ip_cidr: ..."},
      {R"({"source_ip_cidr":"nope","server":"a"})", "source_ip_cidr: ..."},
      {R"({"domain_regex":"(","server":"a"})", "domain_regex: ..."},
      {R"({"port_range":"x","server":"a"})", "port_range: bad port range: x"},
      {R"({"geosite":"cn","domain":"a.test","server":"a"})",
       "geosite database is deprecated in Corvane 1.8.0 and removed in Corvane 1.12.0"},
      {R"({"geoip":"cn","server":"a"})",
       "geoip database is deprecated in Corvane 1.8.0 and removed in Corvane 1.12.0"},
      {R"({"rule_set":"s","rule_set_ipcidr_match_source":true,"server":"a"})",
       "rule_set_ipcidr_match_source is deprecated in Corvane 1.10.0 and removed in Corvane 1.11.0"},
      {R"({"rule_set_ipcidr_match_source":true,"server":"a"})", ""},
      {R"({"domain":"a.test"})", "missing server field"},
      {R"({"domain":"a.test","action":"route-options","disable_cache":true})", ""},
      {R"({"domain":"a.test","action":"reject"})", ""},
      {R"({"domain":"a.test"})", "", false},
      {R"({"type":"logical","mode":"and","rules":[{"domain":"a.test"}]})", "missing server field"},
      {R"({"type":"logical","mode":"and","rules":[{"domain":"a.test"}],"server":"a"})", ""},
      {R"({"type":"logical","mode":"AND","rules":[{"domain":"a.test"}],"server":"a"})",
       "unknown logical mode: AND"},
      {R"({"type":"logical","mode":"and","rules":[],"server":"a"})", "missing conditions"},
      {R"({"type":"logical","mode":"or","rules":[{"type":"logical","mode":"or","rules":[]}],"server":"a"})",
       "missing conditions"},
      {R"({"type":"logical","mode":"or","rules":[{"domain":"a"},{"ip_version":7}],"server":"a"})",
       "sub rule[1]: invalid ip version: 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Env env;
    // The set exists, so the rule that names it is refused for its old flag and not for an unknown
    // tag.
    env.AddSet("s", R"([{"domain":"x.test"}])");
    auto rule = BuildDNS(env, c.rule, c.check_server);
    if (c.error.empty()) {
      EXPECT_TRUE(rule.ok()) << rule.error().Text();
      continue;
    }
    ASSERT_FALSE(rule.ok());
    if (c.error.size() > 3 && c.error.substr(c.error.size() - 3) == "...") {
      // Searching backwards from position 0 can only find the text at the very start, so this is a
      // prefix test: "ip_cidr: ..." checks for "ip_cidr: ".
      EXPECT_EQ(rule.error().Text().rfind(c.error.substr(0, c.error.size() - 3), 0), 0u)
          << rule.error().Text();
    } else {
      EXPECT_EQ(rule.error().Text(), c.error);
    }
  }
}

// Checks the type and printed form of each action. The second case sets a strategy that must not
// show in the text, and a TTL of 0 must show.
TEST(DNSRuleAction, TextsAndKinds) {
  struct Case {
    std::string rule;
    std::string type, text;
  };
  // The record is written with spaces but printed with tabs, the form that Records cuts at its
  // first tab. With no rcode given, the text begins with NOERROR.
  const std::vector<Case> cases = {
      {R"({"server":"a"})", "route", "route(a)"},
      {R"({"server":"a","disable_cache":true,"rewrite_ttl":30,"client_subnet":"192.0.2.0/24",
           "strategy":"ipv4_only"})",
       "route", "route(a,disable-cache,rewrite-ttl=30,client-subnet=192.0.2.0/24)"},
      {R"({"action":"route-options","rewrite_ttl":0})", "route-options", "route-options(rewrite-ttl=0)"},
      {R"({"action":"reject","method":"drop"})", "reject", "reject(drop)"},
      {R"({"action":"predefined","rcode":"NXDOMAIN"})", "predefined", "predefined(NXDOMAIN)"},
      {R"({"action":"predefined","answer":["a.test. 60 IN A 192.0.2.1"]})", "predefined",
       "predefined(NOERROR,a.test.\t60\tIN\tA\t192.0.2.1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Env env;
    auto rule = BuildDNS(env, c.rule, false);
    ASSERT_TRUE(rule.ok()) << rule.error().Text();
    auto action = (*rule)->Action();
    // An unknown action name gives a null action, so stop here instead of dereferencing it.
    ASSERT_TRUE(action);
    EXPECT_EQ(action->Type(), c.type);
    EXPECT_EQ(action->String(), c.text);
  }
}

// Covers the renaming of wildcard owners in two sections, one of them written in mixed case, next
// to a plain record that must come through untouched.
TEST(DNSRuleAction, PredefinedWildcardOwners) {
  Env env;
  auto rule = BuildDNS(
      env,
      R"({"action":"predefined","answer":["*.game.test. 60 IN A 192.0.2.7","c.test. 60 IN A 192.0.2.8"],
                           "extra":["*.Game.Test. 60 IN TXT \"x\""]})",
      false);
  ASSERT_TRUE(rule.ok()) << rule.error().Text();
  // A borrowed pointer: the rule has to stay in scope for as long as the action is used.
  auto* action = dynamic_cast<RuleActionPredefined*>((*rule)->Action().get());
  ASSERT_TRUE(action);
  struct Case {
    const char* query;
    const char* answer_owner;  // of the wildcard record
    const char* extra_owner;
  };
  // The second query has no final dot and must gain one. The last two fall outside the wildcard:
  // game.test. has no label before the domain, and in xgame.test. no dot separates the x from it,
  // so both keep the stored owners with their original case.
  const Case cases[] = {
      {"eu.game.test.", "eu.game.test.", "eu.game.test."},
      {"a.b.game.test", "a.b.game.test.", "a.b.game.test."},
      // DNS names ignore case: a 0x20-mixed query is still under the wildcard.
      {"Eu.GAME.test.", "Eu.GAME.test.", "Eu.GAME.test."},
      {"game.test.", "*.game.test.", "*.Game.Test."},
      {"xgame.test.", "*.game.test.", "*.Game.Test."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto s = action->Records(c.query);
    ASSERT_EQ(s.answer.size(), 2u);
    EXPECT_EQ(s.answer[0].Owner(), c.answer_owner);
    // Renaming rebuilds the record from text, so the data and TTL are checked to have survived it.
    EXPECT_EQ(s.answer[0].RdataText(), std::vector<std::string>{"192.0.2.7"});
    EXPECT_EQ(s.answer[0].TTL(), 60u);
    EXPECT_EQ(s.answer[1].Owner(), "c.test.");
    ASSERT_EQ(s.extra.size(), 1u);
    EXPECT_EQ(s.extra[0].Owner(), c.extra_owner);
    EXPECT_TRUE(s.ns.empty());
  }
  // The action's own records never change.
  EXPECT_EQ(action->answer[0].Owner(), "*.game.test.");
}

}  // namespace
}  // namespace corvane::rule
