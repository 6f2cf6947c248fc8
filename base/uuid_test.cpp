/*
 * Pins down which texts count as a UUID and what the others turn into. Accepted spellings are
 * parsed and printed again, so ParseUuid and FormatUuid are checked together, and near misses must
 * be refused. The name-based results are compared with fixed values: a change to the hashing or to
 * the bits set afterwards would give configured names different UUIDs and fail here.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(UuidTest, TextForms) {
  // All accepted spellings below denote this one value, so a single expected text serves them and
  // also shows that output is lower case with hyphens.
  const std::string want = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const char* accepted[] = {
      "b831381d-6324-4d53-ad4f-8cda48b30811",
      "B831381D-6324-4D53-AD4F-8CDA48B30811",
      "b831381d63244d53ad4f8cda48b30811",
      "{b831381d-6324-4d53-ad4f-8cda48b30811}",
      "{b831381d63244d53ad4f8cda48b30811}",
      "urn:uuid:b831381d-6324-4d53-ad4f-8cda48b30811",
      "URN:UUID:b831381d63244d53ad4f8cda48b30811",
  };
  for (const char* text : accepted) {
    auto got = ParseUuid(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(FormatUuid(*got), want) << text;
  }
  // The row with a misplaced hyphen has the right length, 36, and so reaches the digit loop, while
  // the short and long ones fail on length alone. The row with both prefix and braces shows that
  // only one wrapping is removed.
  const char* refused[] = {
      "",
      "b831381d-6324-4d53-ad4f-8cda48b3081",     // a digit short
      "b831381d-6324-4d53-ad4f-8cda48b308111",   // a digit over
      "b831381d_6324_4d53_ad4f_8cda48b30811",    // other separators
      "b831381d6-324-4d53-ad4f-8cda48b30811",    // hyphen in the wrong place
      "b831381d-6324-4d53-ad4f-8cda48b3081g",    // not a hex digit
      "{b831381d-6324-4d53-ad4f-8cda48b30811",   // unbalanced brace
      "urn:uuid:{b831381d63244d53ad4f8cda48b30811}",
      "urn:uuid:",
      " b831381d63244d53ad4f8cda48b30811",
  };
  for (const char* text : refused) EXPECT_FALSE(ParseUuid(text).has_value()) << text;
}

TEST(UuidTest, OtherTextsAreVersion5OfTheZeroNamespace) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"example", "feb54431-301b-52bb-a6dd-e1e93e81bb9e"},
      {"", "e129f27c-5103-5c5c-844b-cdf0a15e160d"},
      {"\xC3\x9Cn\xC3\xAF" "code", "3200d662-98f9-5acc-bf95-2d65e5785f27"},
      // Almost a UUID is a name like any other.
      {"b831381d-6324-4d53-ad4f-8cda48b3081", "dfe079a6-6f52-5677-80ba-9b8068dbd53b"},
      {"urn:uuid:", "5a754f8e-c55a-58fb-a712-58c0654c1449"},
      // A UUID text stays itself.
      {"{00000000-0000-0000-0000-000000000001}", "00000000-0000-0000-0000-000000000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatUuid(UuidFromText(c.text)), c.want) << c.text;
}

// A namespace that is not zero shows that its bytes really enter the hash ahead of the name.
TEST(UuidTest, Version5OfANamedNamespace) {
  // RFC 4122's DNS namespace.
  auto dns = ParseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(dns.has_value());
  EXPECT_EQ(FormatUuid(NameUuidV5(*dns, "python.org")), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

}  // namespace
}  // namespace tarvo
