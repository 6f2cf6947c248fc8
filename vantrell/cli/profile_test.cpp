/*
 * Checks the key scanner, the list handling and the file reader on small literal texts. The
 * scanner tests call the lookup functions directly, while most reader tests go through
 * ParseProfile and inspect the entries it returns. The file test writes real files to a temporary
 * directory, because size limits and error messages belong to ReadProfile. Table rows put their
 * input or name into the failure message, so a failing row can be identified.
 */
#include "vantrell/cli/profile.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/temp_dir.h"

namespace vantrell::cli {
namespace {

// A profile with one rule whose object text is `rule`.
std::string WithRule(const std::string& rule) {
  // Carries the expected version, so parsing it prints no warning, and no profile-wide flags, so
  // their defaults apply unless the rule names one.
  return R"({"Version": "1.0", "ProxyConfigs": [], "ProxyRules": [)" + rule + "]}";
}

TEST(ProfileScanner, KeysAndValues) {
  struct Case {
    const char* text;
    const char* key;
    bool found;
    const char* value;  // the string value read
  } cases[] = {
      {R"({"Host": "a.example"})", "Host", true, "a.example"},
      {R"({"Host"  :
  "spaced"})", "Host", true, "spaced"},
      // The first occurrence anywhere, nested objects included.
      {R"({"Inner": {"Host": "nested"}, "Host": "outer"})", "Host", true, "nested"},
      // The first occurrence without a colon hides every later one.
      {R"({"Host"; "Host": "x"})", "Host", false, ""},
      {R"({"Host": 5})", "Host", false, ""},
      {R"({"host": "lower"})", "Host", false, ""},
      {R"({"Host": "q\"uote\\back\/slash\nline\ttab\u0041"})", "Host", true,
       "q\"uote\\back/slash\nline\ttabu0041"},
      {"{\"Host\": \"cut at end\\", "Host", true, "cut at end\\"},
      {R"({"Host": "unterminated)", "Host", true, "unterminated"},
  };
  for (const auto& c : cases) {
    // The stale content shows that a failed read clears the output instead of leaving it alone.
    std::string value = "stale";
    EXPECT_EQ(ReadStringValue(c.text, c.key, 255, &value), c.found) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  std::string cut;
  // Nineteen digits against a capacity of kPortChars, 15.
  ReadStringValue(R"({"Port": "1234567890123456789"})", "Port", kPortChars, &cut);
  EXPECT_EQ(cut, "123456789012345") << "a longer value is cut without notice";
}

TEST(ProfileScanner, BareValues) {
  // Only the first four characters are compared, so "trueish" passes; in the next case the value
  // begins with a quote and fails.
  EXPECT_TRUE(ReadBoolStartsTrue(R"({"X": trueish})", "X", false));
  EXPECT_FALSE(ReadBoolStartsTrue(R"({"X": "true"})", "X", false));
  // The key is absent, so the result is the third argument.
  EXPECT_TRUE(ReadBoolStartsTrue(R"({})", "X", true));
  // The default is true here, so a false result can only come from the value itself.
  EXPECT_FALSE(ReadBoolNotStartsFalse(R"({"X": falsey})", "X", true));
  EXPECT_TRUE(ReadBoolNotStartsFalse(R"({"X": 0})", "X", true));
  EXPECT_EQ(ReadNumber(R"({"Id": -12x})", "Id"), -12);
  // The number parser stops at the quote and yields 0, just as for the absent key below.
  EXPECT_EQ(ReadNumber(R"({"Id": "5"})", "Id"), 0);
  EXPECT_EQ(ReadNumber(R"({})", "Id"), 0);
}

TEST(ProfileScanner, ArraysAndObjects) {
  EXPECT_EQ(FindArray(R"({"A": } "B": [])", "A"), nullptr) << "a closing brace before the bracket";
  EXPECT_EQ(FindArray(R"({"A": )", "A"), nullptr);
  // The first object hides braces and an escaped quote in a string, the second nests another
  // object, a doubled comma follows, and the third is never closed.
  const char* pos = FindArray(R"({"A": [ {"s": "}{\"}"}, {"n": {"m": 1}} ,, {"open": 1 )", "A");
  ASSERT_NE(pos, nullptr);
  std::string obj;
  // The same variable serves as input and output position, as in ParseProfile's loops.
  ASSERT_TRUE(NextObject(pos, &obj, &pos));
  EXPECT_EQ(obj, R"({"s": "}{\"}"})");
  ASSERT_TRUE(NextObject(pos, &obj, &pos));
  EXPECT_EQ(obj, R"({"n": {"m": 1}})");
  // The commas are skipped and the brace is found, but the text ends at depth 1.
  EXPECT_FALSE(NextObject(pos, &obj, &pos)) << "an object without its closing brace ends the array";
}

TEST(ProfileScanner, ListsSplitIntoHostsAndDomains) {
  struct Case {
    const char* hosts;
    const char* domains;
    const char* want_hosts;
    const char* want_domains;
  } cases[] = {
      {"10.0.0.0/8, game.example", "", "10.0.0.0/8", "game.example"},
      {"", "1.2.3.4;a.example", "1.2.3.4", "a.example"},
      {"", "*", "*", "*"},
      {"1.2.3.4", "x.example;*", "*", "*"},
      {"2001:DB8::1", ":::", "2001:DB8::1", ":::"},
      {"  \t 1.1.1.1 ,,; \x01" "2.2.2.2\x02  ", "", "1.1.1.1;2.2.2.2", "*"},
      {"", " a b.example \r\n", "*", "a b.example"},
      {"abc", "", "*", "abc"},
      {"10-20.*", "", "10-20.*", "*"},
      {"", "", "*", "*"},
  };
  // In the table, "abc" is a name because hex letters need a colon, and ":::" is one because it
  // has no digit. The literal holding \x01 is split there, as the hex escape would otherwise
  // swallow the digits after it.
  for (const auto& c : cases) {
    // Normalises before splitting, in the order ParseRule uses; the split alone wouldn't recognise
    // commas or trim blanks.
    std::string hosts = NormalizeList(c.hosts), domains = NormalizeList(c.domains);
    SplitHostsAndDomains(&hosts, &domains);
    EXPECT_EQ(hosts, c.want_hosts) << c.hosts << " | " << c.domains;
    EXPECT_EQ(domains, c.want_domains) << c.hosts << " | " << c.domains;
  }
  // 4 + 1 + 4 fills the limit of 9 exactly; ";cc" would make it 12.
  EXPECT_EQ(CopyList({"aaaa", "bbbb", "cc"}, 9), "aaaa;bbbb") << "cut behind the last whole item";
  EXPECT_EQ(CopyList({"aaaaaaaaaa"}, 9), "") << "a first item too long leaves the field empty";
}

TEST(ProfileReader, ConfigurationsAndTheirLimits) {
  std::string configs;
  auto add = [&configs](const std::string& obj) { configs += (configs.empty() ? "" : ",") + obj; };
  // The type matches in any case, and the port's digits count up to the "x".
  add(R"({"Id": 5, "Type": "SOCKS5", "Host": "127.0.0.1", "Port": "1080x", "Username": "u", "Password": "p"})");
  // An unknown type isn't refused but read as HTTP, type 0.
  add(R"({"Id": 6, "Type": "socks4", "Host": "h", "Port": "8080", "SendDomainToProxy": false})");
  // These three must be dropped: a bare port is not read as a string and stays empty, then come an
  // empty host and a port one above the range.
  add(R"({"Id": 7, "Type": "socks5", "Host": "bare", "Port": 1080})");
  add(R"({"Id": 8, "Host": "", "Port": "80"})");
  add(R"({"Id": 9, "Host": "big", "Port": "65536"})");
  // More entries than there is room for: two are accepted above, so 30 of these 40 fit.
  for (int i = 0; i < 40; ++i) add(R"({"Id": )" + std::to_string(100 + i) + R"(, "Host": "h", "Port": "1"})");
  Profile p = ParseProfile(R"({"ProxyConfigs": [)" + configs + "]}");
  ASSERT_EQ(p.proxies.size(), kMaxProxyConfigs) << "skipped ones do not count towards the 32";
  EXPECT_EQ(p.proxies[0].id, 5);
  EXPECT_EQ(p.proxies[0].type, 1);
  EXPECT_EQ(p.proxies[0].port, 1080);
  EXPECT_EQ(p.proxies[0].username, "u");
  EXPECT_TRUE(p.proxies[0].send_domain);
  EXPECT_EQ(p.proxies[1].type, 0);
  EXPECT_FALSE(p.proxies[1].send_domain);
  EXPECT_EQ(p.proxies[2].id, 100) << "bare port, empty host and port 65536 are skipped";
  // The thirtieth of them has id 100 + 29.
  EXPECT_EQ(p.proxies.back().id, 129);
  // The text has no "ProxyRules" key at all, which gives an empty list, not a failure.
  EXPECT_TRUE(p.rules.empty());
}

TEST(ProfileReader, Rules) {
  // Unlike a proxy, a rule is never dropped for missing fields: an empty object becomes an enabled
  // TCP rule with action PROXY. Hosts and domains become "*" in the split, while process and ports
  // stay empty.
  Profile empty_rule = ParseProfile(WithRule("{}"));
  ASSERT_EQ(empty_rule.rules.size(), 1u);
  const RuleEntry& r = empty_rule.rules[0];
  EXPECT_EQ(r.process, "");
  EXPECT_EQ(r.hosts, "*");
  EXPECT_EQ(r.domains, "*");
  EXPECT_EQ(r.ports, "");
  EXPECT_EQ(r.protocol, 0);
  EXPECT_EQ(r.action, 0);
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.proxy_config_id, 0);

  struct Case {
    const char* rule;
    int protocol, action;
    bool enabled, localhost;
  } cases[] = {
      {R"({"Protocol": "udp", "Action": "direct"})", 1, 1, true, false},
      {R"({"Protocol": "Both", "Action": "BLOCK", "IsEnabled": false})", 2, 2, false, false},
      {R"({"Protocol": "TCP", "Action": "PROXY", "LocalhostViaProxy": true})", 0, 0, true, true},
      {R"({"Protocol": "icmp", "Action": "reject", "IsEnabled": "no"})", 0, 0, true, false},
  };
  // The last row shows the fallbacks: an unknown protocol and action become 0, and the quoted "no"
  // doesn't begin with false, so the rule stays enabled.
  for (const auto& c : cases) {
    Profile p = ParseProfile(WithRule(c.rule));
    ASSERT_EQ(p.rules.size(), 1u) << c.rule;
    EXPECT_EQ(p.rules[0].protocol, c.protocol) << c.rule;
    EXPECT_EQ(p.rules[0].action, c.action) << c.rule;
    EXPECT_EQ(p.rules[0].enabled, c.enabled) << c.rule;
    EXPECT_EQ(p.rules[0].localhost_via_proxy, c.localhost) << c.rule;
  }

  std::string many;
  // Names p0 to p299, so the last name kept tells where the list was cut: 256 rules end at p255.
  for (int i = 0; i < 300; ++i) many += (i ? "," : "") + std::string(R"({"ProcessName": "p)") + std::to_string(i) + R"("})";
  Profile big = ParseProfile(R"({"ProxyRules": [)" + many + "]}");
  ASSERT_EQ(big.rules.size(), kMaxRules);
  EXPECT_EQ(big.rules.back().process, "p255");
}

TEST(ProfileReader, ProfileWideFlagsFoundAnywhere) {
  // Without a profile-wide key, the first rule's key is the first occurrence.
  Profile p = ParseProfile(
      R"({"ProxyRules": [{"LocalhostViaProxy": true}, {"ProcessName": "b"}, {"LocalhostViaProxy": false}]})");
  // The profile's own flag is searched in the whole text, and so it is taken from inside the first
  // rule.
  EXPECT_TRUE(p.localhost_via_proxy);
  ASSERT_EQ(p.rules.size(), 3u);
  EXPECT_TRUE(p.rules[1].localhost_via_proxy) << "a rule without the key takes the profile's value";
  // The rule's own false wins over the profile's true.
  EXPECT_FALSE(p.rules[2].localhost_via_proxy);
  // Logging is on unless the text says false.
  EXPECT_TRUE(ParseProfile("{}").traffic_logging);
  EXPECT_FALSE(ParseProfile(R"({"IsTrafficLoggingEnabled": false})").traffic_logging);
}

TEST(ProfileReader, VersionWarning) {
  struct Case {
    const char* text;
    bool warns;
  } cases[] = {{R"({"Version": "1.0.1"})", true}, {R"({"Version": "1.0"})", false}, {"{}", false}};
  // The comparison is exact, so "1.0.1" warns although it begins with "1.0"; without the key there
  // is nothing to compare and no warning.
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    // Only the printed text matters here, so the returned profile is dropped.
    ParseProfile(c.text);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("WARNING: Profile version '1.0.1' may differ from expected 1.0.") != std::string::npos,
              c.warns)
        << c.text;
  }
}

TEST(ProfileReader, FileSizeLimits) {
  tarvo::testing::TempDir dir;
  std::string rule = WithRule(R"({"ProcessName": "game.exe"})");
  // Blanks behind the closing brace bring the file to exactly kMaxProfileBytes without changing
  // what is parsed; one more blank must be refused.
  std::string exact = rule + std::string(kMaxProfileBytes - rule.size(), ' ');
  struct Case {
    std::string name, content;
    bool ok;
  } cases[] = {
      {"exact", exact, true},
      {"over", exact + " ", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    std::string path = dir.File(c.name, c.content);
    Profile p;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ReadProfile(path, &p), c.ok) << c.name;
    std::string err = ::testing::internal::GetCapturedStderr();
    // Compares the whole output, so a successful read must print nothing to stderr.
    EXPECT_EQ(err, c.ok ? "" : "ERROR: Cannot read profile: " + path + "\n") << c.name;
    if (c.ok) {
      // Shows that the padded file was really parsed, not merely accepted.
      EXPECT_EQ(p.rules.size(), 1u);
    }
  }
  Profile p;
  ::testing::internal::CaptureStderr();
  // A missing file fails at open, before any size is known.
  EXPECT_FALSE(ReadProfile((dir.path / "missing").string(), &p));
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace vantrell::cli
