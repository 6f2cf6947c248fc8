/*
 * Pins the text behaviour of rule-sets: which format a path implies, how declarations and source
 * files survive decoding and encoding, and the exact error for malformed input. Most tests are
 * tables whose rows go through DecodeText, which yields an empty string on success and the error
 * text otherwise, and then through Encoded, which yields the JSON text or an error prefixed with
 * "encode: ". Comparing whole strings also fixes key order and which defaults are left out.
 */
#include "engine/option/rule_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/testing/option_codec.h"

namespace corvane::option {
namespace {

using testing::DecodeText;
using testing::Encoded;

// The rows cover the three ways to get no format: an extension in another case ("geo.JSON"), no
// dot at all, and a dot that sits in a directory name. The URL rows show that neither query nor
// fragment takes part, even when one ends in a known extension.
TEST(RuleSetTest, FormatFromExtension) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"geo.srs", "binary"},
           {"/etc/rules/geo.json", "source"},
           {"geo.JSON", ""},
           {"geo", ""},
           {"rules.d/geo", ""},
           {"C:\\rules\\geo.srs", ""},  // scheme "c", empty path
           {"C:/rules/geo.srs", "binary"},
           {"rules\\geo.srs", "binary"},
           {"https://example.com/geo.srs?token=a.json", "binary"},
           {"https://example.com/geo.json#x.srs", "source"},
           {"https://example.com/", ""},
           {"https://example.com/dir.srs/file", ""},
       }) {
    // The input is streamed into the message because the rows have no names.
    EXPECT_EQ(RuleSetDefaultFormat(c.in), c.want) << c.in;
  }
}

// A row with nullptr as its output must come back byte for byte, so its input is already in the
// form the encoder writes: type, tag and format first, and durations spelled out as in "24h0m0s".
// The rows with a separate output show what is dropped, namely an inline type, an inline format
// and a format equal to the one the extension implies.
TEST(RuleSetTest, DeclarationsRoundTrip) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;  // nullptr: same as in
    const char* type;
    const char* format;
  };
  const std::vector<Case> cases = {
      {"inline by default", R"({"tag":"a","rules":[{"domain":"x"}]})", nullptr, "inline", ""},
      {"inline format dropped", R"({"type":"inline","tag":"a","format":"binary","rules":[{"port":1}]})",
       R"({"tag":"a","rules":[{"port":1}]})", "inline", ""},
      {"local srs", R"({"type":"local","tag":"geo","path":"geo.srs"})", nullptr, "local", "binary"},
      {"local json", R"({"type":"local","tag":"geo","path":"/r/geo.json"})", nullptr, "local", "source"},
      {"local explicit format kept", R"({"type":"local","tag":"geo","format":"source","path":"geo.txt"})",
       nullptr, "local", "source"},
      {"local default format dropped", R"({"type":"local","tag":"geo","format":"binary","path":"geo.srs"})",
       R"({"type":"local","tag":"geo","path":"geo.srs"})", "local", "binary"},
      {"local forward-slash drive path", R"({"type":"local","tag":"g","path":"C:/rules/geo.srs"})", nullptr,
       "local", "binary"},
      {"remote with query",
       R"({"type":"remote","tag":"r","url":"https://example.com/geo.srs?x=1",)"
       R"("download_detour":"proxy","update_interval":"24h0m0s"})",
       nullptr, "remote", "binary"},
      {"remote explicit format",
       R"({"type":"remote","tag":"r","format":"source","url":"https://e.com/list"})", nullptr, "remote",
       "source"},
  };
  for (const auto& c : cases) {
    // A fresh object per row, so no record filled by one row can leak into the next.
    RuleSet rs;
    // Stops the test at the first failed decode, since the checks below would then read a
    // half-filled object.
    ASSERT_EQ(DecodeText(Context::Background(), c.in, rs), "") << c.name;
    EXPECT_EQ(rs.type, c.type) << c.name;
    // Holds the inferred value even where the text has no format key: "geo.srs" gives "binary".
    EXPECT_EQ(rs.format, c.format) << c.name;
    EXPECT_EQ(Encoded(Context::Background(), rs), c.out ? c.out : c.in) << c.name;
  }
}

// The expected errors also fix the order of the checks. The first row has both a missing tag and
// an unknown type, and the tag is reported. A remote rule-set without a url fails as "missing
// format", because an empty address implies none.
TEST(RuleSetTest, RefusesMalformedDeclarations) {
  struct Case {
    const char* name;
    const char* in;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"no tag", R"({"type":"file","path":"a.srs"})", "missing tag"},
           {"unknown type", R"({"type":"file","tag":"a"})", "unknown rule-set type: file"},
           {"upper-case extension", R"({"type":"local","tag":"a","path":"geo.JSON"})", "missing format"},
           {"no extension", R"({"type":"local","tag":"a","path":"geo"})", "missing format"},
           {"drive letter with backslashes", R"({"type":"local","tag":"a","path":"C:\\rules\\geo.srs"})",
            "missing format"},
           {"remote without url", R"({"type":"remote","tag":"a"})", "missing format"},
           {"format case matters", R"({"type":"local","tag":"a","format":"BINARY","path":"a.srs"})",
            "unknown rule-set format: BINARY"},
           {"local with url key", R"({"type":"local","tag":"a","url":"x.srs"})",
            "json: unknown field \"url\""},
           {"inline rule with outbound", R"({"tag":"a","rules":[{"domain":"x","outbound":"y"}]})",
            "json: unknown field \"outbound\""},
           {"inline rule bad type", R"({"tag":"a","rules":[{"type":"custom"}]})",
            "unknown rule type: custom"},
       }) {
    RuleSet rs;
    EXPECT_EQ(DecodeText(Context::Background(), c.in, rs), c.error) << c.name;
  }
  // Decoding refuses such a type, so the encoder's own check can be reached only by setting the
  // members by hand.
  RuleSet unknown;
  unknown.type = "file";
  unknown.tag = "x";
  EXPECT_EQ(Encoded(Context::Background(), unknown), "encode: unknown rule-set type: file");
}

// Every condition key of a headless rule, in field order.
constexpr const char* kAllHeadlessConditions =
    R"({"query_type":["A","HTTPS"],"network":"tcp","domain":"a.example","domain_suffix":".example",)"
    R"("domain_keyword":"k","domain_regex":"r$","source_ip_cidr":"10.0.0.0/8","ip_cidr":"192.0.2.0/24",)"
    R"("source_port":[1,2],"source_port_range":"1:2","port":443,"port_range":"1000:","process_name":"a.exe",)"
    R"("process_path":"/bin/a","process_path_regex":"a","package_name":"p","network_type":"other",)"
    R"("network_is_expensive":true,"network_is_constrained":true,"wifi_ssid":"s","wifi_bssid":"b",)"
    R"("network_interface_address":{"wifi":"192.0.2.0/24"},"default_interface_address":"192.0.2.0/24",)"
    R"("invert":true})";

// Validity is separate from decoding: the rows marked false still decode and encode without error.
// An empty logical list loses its "rules" key on encoding, while a list holding one empty rule
// keeps it, and neither is valid.
TEST(HeadlessRuleTest, RoundTripAndValidity) {
  struct Case {
    const char* in;
    const char* out;
    bool valid;
  };
  for (
      const Case& c : std::vector<Case>{
          {kAllHeadlessConditions, nullptr, true},
          {R"({"type":"default","domain":"a"})", R"({"domain":"a"})", true},
          {R"({"type":"logical","mode":"and","rules":[{"port":1},{"type":"logical","mode":"or","rules":[{"port":2}]}]})",
           nullptr, true},
          {R"({"type":"logical","mode":"and","rules":[]})", R"({"type":"logical","mode":"and"})", false},
          {R"({"type":"logical","mode":"and","rules":[{}]})", nullptr, false},
          {"{}", nullptr, false},
          {R"({"invert":true})", nullptr, false},
      }) {
    HeadlessRule rule;
    ASSERT_EQ(DecodeText(Context::Background(), c.in, rule), "") << c.in;
    EXPECT_EQ(Encoded(Context::Background(), rule), c.out ? c.out : c.in);
    // {} and {"invert":true} are both false here, since invert alone is no condition.
    EXPECT_EQ(rule.IsValid(), c.valid) << c.in;
  }
  // A rule read from a binary rule-set may hold only a prebuilt matcher.
  HeadlessRule prebuilt;
  prebuilt.type = kRuleTypeDefault;
  // Any non-null pointer will do, because IsValid only tests the pointer for null and does not
  // look at what it points to.
  prebuilt.default_options.ip_set = std::make_shared<int>(1);
  EXPECT_TRUE(prebuilt.IsValid());
  // The type is left unset here, and the rule is still judged by its default form.
  HeadlessRule adguard;
  adguard.default_options.adguard_domain = {"||example.com^"};
  EXPECT_TRUE(adguard.IsValid());

  // Headless rules have no action, so keys that a route or DNS rule would hand to its action are
  // unknown here, in the default form and the logical one alike.
  HeadlessRule bad;
  EXPECT_EQ(DecodeText(Context::Background(), R"({"action":"reject"})", bad),
            "json: unknown field \"action\"");
  EXPECT_EQ(
      DecodeText(Context::Background(), R"({"type":"logical","mode":"and","rules":[],"server":"x"})", bad),
      "json: unknown field \"server\"");
}

// The loop covers the whole accepted range, 1 up to kRuleSetVersionCurrent, with the same rule
// each time, which shows that a version does not alter how rules are read.
TEST(SourceRuleSetTest, VersionsOneToFour) {
  for (int version = 1; version <= 4; ++version) {
    std::string in =
        R"({"version":)" + std::to_string(version) + R"(,"rules":[{"domain_suffix":".example"}]})";
    PlainRuleSetCompat file;
    ASSERT_EQ(DecodeText(Context::Background(), in, file), "") << version;
    EXPECT_EQ(file.version, version);
    // The input has no spaces, so the compact dump equals it exactly.
    EXPECT_EQ(file.raw_message, in);
    EXPECT_EQ(Encoded(Context::Background(), file), in);
    auto upgraded = file.Upgrade();
    // Has to hold before the result is dereferenced.
    ASSERT_TRUE(upgraded.ok()) << version;
    ASSERT_EQ(upgraded->rules.size(), 1u);
    EXPECT_EQ(upgraded->rules[0].default_options.domain_suffix, std::vector<std::string>{".example"});
  }
  // A file without rules is accepted, and the empty list is left out again on writing, while the
  // version is written regardless.
  PlainRuleSetCompat empty;
  ASSERT_EQ(DecodeText(Context::Background(), R"({"version":3})", empty), "");
  EXPECT_EQ(Encoded(Context::Background(), empty), R"({"version":3})");
}

TEST(SourceRuleSetTest, RefusesBadFiles) {
  struct Case {
    const char* in;
    const char* error;
  };
  // Version 5 is one past the newest known. A file without a version and one with 0 give the same
  // message, because the decoder sees 0 in both. Unknown keys are refused at the top level and
  // inside a rule.
  for (const Case& c : std::vector<Case>{
           {R"({"version":5,"rules":[]})", "unknown rule-set version: 5"},
           {R"({"rules":[{"domain":"a"}]})", "missing rule-set version"},
           {R"({"version":0})", "missing rule-set version"},
           {R"({"version":2,"rules":[],"extra":1})", "json: unknown field \"extra\""},
           {R"({"version":2,"rules":[{"domain":"a","outbound":"b"}]})", "json: unknown field \"outbound\""},
       }) {
    PlainRuleSetCompat file;
    EXPECT_EQ(DecodeText(Context::Background(), c.in, file), c.error) << c.in;
  }
  PlainRuleSetCompat future;
  // Assigned directly to get past Decode, so that the checks in Encode and Upgrade are the ones
  // exercised.
  future.version = 9;
  EXPECT_EQ(Encoded(Context::Background(), future), "encode: unknown rule-set version: 9");
  // No "encode: " prefix here, since the error comes straight from Upgrade.
  EXPECT_EQ(future.Upgrade().error().Text(), "unknown rule-set version: 9");
}

TEST(SourceRuleSetTest, CommentsAllowedThroughExtendedEntry) {
  auto json =
      ParseJSONExtended("{\n  // geo list\n  \"version\": 1, /* one rule */ \"rules\": [{\"port\": 53}]\n}");
  // The parse result is dereferenced below, so a failure has to end the test here.
  ASSERT_TRUE(json.ok()) << json.error().Text();
  PlainRuleSetCompat file;
  // An Error converts to true when it holds a failure, so false means that the decode succeeded.
  ASSERT_FALSE(file.Decode(Context::Background(), *json));
  EXPECT_EQ(file.options.rules.at(0).default_options.port, std::vector<uint16_t>{53});
}

}  // namespace
}  // namespace corvane::option
