/*
 * Checks rule matching from the bottom up: first the pattern functions on single tokens and lists,
 * then whole RuleList objects. The token tests run through tables of pattern, input and expected
 * result. The list tests add rules, keep the returned ids and ask Decide which id wins for a flow,
 * so an id of 0 stands for no match. Each test builds its own lists, so ids and positions start
 * afresh and tests may run in any order.
 */
#include "vantrell/core/rules.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vantrell {
namespace {

Address RuleV4(const char* text) {
  uint32_t a = 0;
  inet_pton(AF_INET, text, &a);
  return Address::V4(a);
}

Address RuleV6(const char* text) {
  uint8_t b[16];
  inet_pton(AF_INET6, text, b);
  return Address::V6(b);
}

// The rejected rows fix the parsing limits: a prefix above 32, text after the prefix, an octet
// above 255 and an address of three octets each match nothing. Ranges include their upper end, so
// .20 matches and .21 does not.
TEST(VantrellRuleTokens, Ipv4Hosts) {
  struct Case {
    const char* token;
    const char* addr;
    bool match;
  } cases[] = {
      {"*", "1.2.3.4", true},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"0.0.0.0/0", "200.1.2.3", true},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.0.0.0/8x", "10.0.0.1", false},
      {"256.0.0.0/8", "0.0.0.1", false},
      {"192.168.1.10-192.168.1.20", "192.168.1.15", true},
      {"192.168.1.10-192.168.1.20", "192.168.1.20", true},
      {"192.168.1.10-192.168.1.20", "192.168.1.21", false},
      {"172.16.*.*", "172.16.5.5", true},
      {"172.16.*.*", "172.17.5.5", false},
      {"1.2.3", "1.2.3.0", false},
      {"1.2.3.4", "1.2.3.4", true},
      {"1.2.3.4", "1.2.3.5", false},
  };
  for (const auto& c : cases) {
    Address a = RuleV4(c.addr);
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed token and address tell
    // which row failed.
    EXPECT_EQ(MatchIpv4Host(c.token, a.bytes), c.match) << c.token << " " << c.addr;
  }
}

// The /32 row compares only 2001:db8, so a differing third group still matches. With /33 the top
// bit of that group counts too: it is 0 in the pattern and 1 in 8000, hence no match. In the range
// rows the groups are hexadecimal: 10 lies below ff, 100 above it.
TEST(VantrellRuleTokens, Ipv6Hosts) {
  struct Case {
    const char* token;
    const char* addr;
    bool match;
  } cases[] = {
      {"*", "2001:db8::1", true},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},  // IPv4 tokens never match IPv6
      {"2001:db8::/32", "2001:db8:1::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"2001:db8::/129", "2001:db8::1", false},
      {"2001:db8::1-2001:db8::ff", "2001:db8::10", true},
      {"2001:db8::1-2001:db8::ff", "2001:db8::100", false},
      {"2001:db8::1", "2001:db8::1", true},
      {"2001:db8::1", "2001:db8::2", false},
  };
  for (const auto& c : cases) {
    Address a = RuleV6(c.addr);
    EXPECT_EQ(MatchIpv6Host(c.token, a.bytes), c.match) << c.token << " " << c.addr;
  }
}

TEST(VantrellRuleTokens, PortsProcessesAndDomains) {
  EXPECT_TRUE(MatchPorts(nullptr, 1));
  EXPECT_TRUE(MatchPorts("", 1));
  // Commas and semicolons both separate ports, and the blank before 443 is skipped.
  EXPECT_TRUE(MatchPorts("80, 443;1000-2000", 1500));
  EXPECT_TRUE(MatchPorts("80, 443;1000-2000", 443));
  EXPECT_FALSE(MatchPorts("80, 443;1000-2000", 2001));
  EXPECT_TRUE(MatchPorts("53abc", 53));  // trailing characters are ignored

  // A pattern without a directory is compared with the last path component, after either kind of
  // slash; one with a directory needs the whole path, so C:\Other does not match C:\Games. Case,
  // surrounding blanks and quotes do not count.
  struct Proc {
    const char* list;
    const char* path;
    bool match;
  } procs[] = {
      {"GAME.EXE", "C:\\Games\\game.exe", true},
      {"game.exe", "/home/u/.wine/drive_c/game.exe", true},
      {"*game*", "C:\\x\\MyGame64.exe", true},
      {"C:\\Games\\game.exe", "C:\\Games\\game.exe", true},
      {"C:\\Other\\game.exe", "C:\\Games\\game.exe", false},
      {"a.exe, \"game.exe\" ;b.exe", "C:\\game.exe", true},
      {"  game.exe\t", "C:\\game.exe", true},
      {"gam.exe", "C:\\game.exe", false},
  };
  for (const auto& p : procs) EXPECT_EQ(MatchProcess(p.list, p.path), p.match) << p.list;

  EXPECT_TRUE(MatchDomain("*.game.test", "a.game.test"));
  EXPECT_TRUE(MatchDomain("*.game.test", "game.test"));  // the bare suffix too
  // The dot after the star is part of the suffix, so a name that merely ends in the same letters
  // is refused.
  EXPECT_FALSE(MatchDomain("*.game.test", "agame.test"));
  EXPECT_TRUE(MatchDomain(" x.test ; GAME.test", "game.TEST"));
  // A flow without a known name cannot satisfy a specific domain list.
  EXPECT_FALSE(MatchDomain("game.test", nullptr));
  EXPECT_FALSE(MatchDomain("game.test", ""));
  EXPECT_TRUE(WildcardMatch("a*b*c", "AxxBxxC"));
  // The pattern has to cover the whole text; here " c" is left over after the b.
  EXPECT_FALSE(WildcardMatch("a*b", "ab c"));
  EXPECT_TRUE(WildcardMatch("**", ""));
}

// Runs one flow through Match, with names standing in for the snooped names, keyed by the address
// text. An address missing from the map makes the lookup return false, as for a destination whose
// name is unknown.
RuleVerdict Decide(const RuleList& rules, const char* path, const char* dest, uint16_t port, bool udp = false,
                   const std::map<std::string, std::string>& names = {}) {
  NameLookup lookup = [&](const Address& a, char* out) {
    auto it = names.find(a.Text());
    if (it == names.end()) return false;
    // The buffer holds 256 bytes, so names in these tests must stay below that, terminator
    // included.
    std::strcpy(out, it->second.c_str());
    return true;
  };
  return rules.Match(path, RuleV4(dest), port, udp, lookup);
}

TEST(VantrellRuleList, FirstMatchWithFallbackLast) {
  RuleList rules;
  uint32_t a = rules.Add("game.exe", nullptr, nullptr, nullptr, 2, kActionProxy, 7, 0);
  // Matches everything with DIRECT, which makes it a fallback: it is held back until the other
  // rules have failed. That is why the port 53 rule added after it still wins for other.exe, while
  // port 80 falls through to this one.
  uint32_t b = rules.Add("*", "*", "*", "*", 2, kActionDirect, 0, 0);
  uint32_t c = rules.Add("*", nullptr, "53", nullptr, 2, kActionBlock, 0, 0);
  EXPECT_EQ(Decide(rules, "C:\\g\\game.exe", "1.1.1.1", 53).rule_id, a);
  EXPECT_EQ(Decide(rules, "C:\\g\\game.exe", "1.1.1.1", 53).proxy_config_id, 7u);
  EXPECT_EQ(Decide(rules, "C:\\other.exe", "1.1.1.1", 53).rule_id, c);
  EXPECT_EQ(Decide(rules, "C:\\other.exe", "1.1.1.1", 53).action, kActionBlock);
  EXPECT_EQ(Decide(rules, "C:\\other.exe", "1.1.1.1", 80).rule_id, b);

  // "ANY" is "*" too, "any" is a process name.
  RuleList any;
  uint32_t upper = any.Add("ANY", nullptr, "80", nullptr, 2, kActionBlock, 0, 0);
  any.Add("any", nullptr, "443", nullptr, 2, kActionBlock, 0, 0);
  EXPECT_EQ(Decide(any, "x.exe", "1.1.1.1", 80).rule_id, upper);
  EXPECT_EQ(Decide(any, "x.exe", "1.1.1.1", 443).rule_id, 0u);  // no rule: DIRECT
  EXPECT_EQ(Decide(any, "x.exe", "1.1.1.1", 443).action, kActionDirect);
}

TEST(VantrellRuleList, ProtocolHostsAndSnoopedNames) {
  RuleList rules;
  // Protocol 1 limits the rule to UDP. The TCP flows below pass over it although it stands first
  // and names the same program.
  uint32_t udp_only = rules.Add("game.exe", nullptr, nullptr, nullptr, 1, kActionProxy, 1, 0);
  uint32_t hosts = rules.Add("game.exe", "10.0.0.0/8;192.168.1.10-192.168.1.20,172.16.*.*", nullptr, nullptr,
                             0, kActionBlock, 0, 0);
  uint32_t by_name = rules.Add("game.exe", "1.2.3.4", nullptr, "*.game.test", 0, kActionProxy, 2, 0);
  EXPECT_TRUE(rules.domain_rules_present());
  EXPECT_EQ(Decide(rules, "game.exe", "5.5.5.5", 1, true).rule_id, udp_only);
  EXPECT_EQ(Decide(rules, "game.exe", "10.9.9.9", 1).rule_id, hosts);
  EXPECT_EQ(Decide(rules, "game.exe", "192.168.1.15", 1).rule_id, hosts);
  // A comma does not separate hosts: the second token is one unparsable range.
  EXPECT_EQ(Decide(rules, "game.exe", "172.16.5.5", 1).rule_id, 0u);
  EXPECT_EQ(Decide(rules, "game.exe", "5.6.7.8", 1, false, {{"5.6.7.8", "a.game.test"}}).rule_id, by_name);
  EXPECT_EQ(Decide(rules, "game.exe", "5.6.7.8", 1, false, {{"5.6.7.8", "game.test"}}).rule_id, by_name);
  EXPECT_EQ(Decide(rules, "game.exe", "5.6.7.8", 1, false, {{"5.6.7.8", "other.test"}}).rule_id, 0u);
  EXPECT_EQ(Decide(rules, "game.exe", "1.2.3.4", 1).rule_id, by_name);
}

TEST(VantrellRuleList, ExportsEditMoveAndFlags) {
  RuleList rules;
  EXPECT_EQ(rules.Add(nullptr, nullptr, nullptr, nullptr, 2, 0, 0, 0), 0u);
  // One character over the limit is refused with id 0, like the null process name above.
  EXPECT_EQ(
      rules.Add(std::string(kMaxProcessPattern + 1, 'a').c_str(), nullptr, nullptr, nullptr, 2, 0, 0, 0), 0u);
  uint32_t first = rules.Add("a.exe", nullptr, nullptr, nullptr, 2, kActionProxy, 0, 0);
  // Refused calls use up no id, so the first accepted rule gets 1.
  EXPECT_EQ(first, 1u);
  EXPECT_TRUE(rules.any_rule_enabled());
  EXPECT_TRUE(rules.Move(first, 5));  // the only rule stays where it is
  EXPECT_EQ(rules.Position(first), 1u);
  uint32_t second = rules.Add("b.exe", nullptr, nullptr, nullptr, 2, kActionProxy, 0, 0);
  uint32_t third = rules.Add("c.exe", nullptr, nullptr, nullptr, 2, kActionProxy, 0, 0);
  // Positions count from 1 in the resulting order: a, b, c becomes b, a, c.
  EXPECT_TRUE(rules.Move(first, 2));
  EXPECT_EQ(rules.Position(second), 1u);
  EXPECT_EQ(rules.Position(first), 2u);
  EXPECT_EQ(rules.Position(third), 3u);
  EXPECT_FALSE(rules.Move(first, 0));
  EXPECT_FALSE(rules.SetEnabled(0, true));

  // An edit with empty ports keeps matching every port but is no fallback.
  RuleList edit;
  uint32_t fallback = edit.Add("*", "*", "*", nullptr, 2, kActionDirect, 0, 0);
  uint32_t later = edit.Add("*", nullptr, "80", nullptr, 2, kActionBlock, 0, 0);
  EXPECT_EQ(Decide(edit, "x.exe", "1.1.1.1", 80).rule_id, later);
  EXPECT_TRUE(edit.Edit(fallback, "*", "*", "", nullptr, 2, kActionDirect, 0, 0));
  // The edit leaves the rule in its place; as an ordinary rule standing first, it now beats the
  // port 80 rule.
  EXPECT_EQ(Decide(edit, "x.exe", "1.1.1.1", 80).rule_id, fallback);
  // Edit refuses null hosts, which Add accepts.
  EXPECT_FALSE(edit.Edit(fallback, "*", nullptr, "", nullptr, 2, kActionDirect, 0, 0));
  EXPECT_FALSE(edit.Edit(99, "*", "*", "*", nullptr, 2, kActionDirect, 0, 0));

  // Counts how often domain rules go from absent to present: once when the edit brings in x.test,
  // once when the disabled rule is enabled again. Disabling it clears the flag without a call.
  int appeared = 0;
  edit.SetDomainRulesAppearedHook([&] { ++appeared; });
  EXPECT_TRUE(edit.Edit(later, "*", "*", "*", "x.test", 2, kActionBlock, 0, 0));
  EXPECT_TRUE(edit.SetEnabled(later, false));
  EXPECT_FALSE(edit.domain_rules_present());
  EXPECT_TRUE(edit.SetEnabled(later, true));
  EXPECT_EQ(appeared, 2);
  // The DIRECT rule carries configuration 0, but only PROXY rules count as using one.
  EXPECT_TRUE(edit.ConfigInUse(5) == false);
  EXPECT_TRUE(edit.Delete(fallback));
  EXPECT_FALSE(edit.Delete(fallback));
}

}  // namespace
}  // namespace vantrell
