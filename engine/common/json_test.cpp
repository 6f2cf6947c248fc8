/*
 * Checks the parse entries and the encoder through the public functions: what is accepted, what is
 * refused and how the errors read. The tables of cases are walked by loops that stream the input
 * into the assertion, so a failure names its text.
 */
#include "engine/common/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvane {
namespace {

TEST(JsonTest, ExtendedEntryDropsCommentsOutsideStrings) {
  // Comment marks stand inside strings, once behind an escaped quote: a scanner that took that
  // quote for the end of the string would blank the rest of the value.
  auto v = ParseJSONExtended(
      "# leading hash comment\n"
      "{\n"
      "  // line comment\n"
      "  \"a\": \"// not a comment\", /* block\n"
      "  spanning lines */ \"b\": \"# nor this /* */\",\n"
      "  \"c\": \"quote \\\" // still string\" # trailing\n"
      "}\n");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ((*v)["a"], "// not a comment");
  EXPECT_EQ((*v)["b"], "# nor this /* */");
  EXPECT_EQ((*v)["c"], "quote \" // still string");
}

TEST(JsonTest, KeepsMemberOrder) {
  auto v = ParseJSON(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(DumpJSON(*v), R"({"z":1,"a":2,"m":3})");
}

TEST(JsonTest, SyntaxErrorsCarryRowAndColumn) {
  struct Case {
    const char* text;
    const char* suffix;
  };
  const Case cases[] = {
      // The column counts the bytes of the row up to and including the one
      // that could not be read.
      {"{\n  \"a\": x\n}", ": row 2, column 8"},
      {"{\"a\": 1,}", ": row 1, column 9"},
      // Comments are blanked, not removed, so positions match the text.
      {"/* c */ {\n// c\n\"a\" 1}", ": row 3, column 5"},
      {"{\"a\": 1}\n{}", ": row 2, column 1"},
      {"", ": row 1, column 0"},
  };
  for (const auto& c : cases) {
    auto v = ParseJSONExtended(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    const std::string text = v.error().Text();
    // Only the ending is compared, as the wording before it comes from the library; the size check
    // demands that some message stands there.
    EXPECT_TRUE(text.size() > std::string(c.suffix).size() && text.ends_with(c.suffix))
        << c.text << " -> " << text;
    EXPECT_EQ(text.find("[json.exception"), std::string::npos) << text;
  }
}

TEST(JsonTest, RefusesRepeatedKeys) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"tag":"a","tag":"b"})", "json: duplicate key \"tag\""},
      {R"({"tag":"a","Tag":"b"})", "json: duplicate key \"Tag\" (also written \"tag\")"},
      {R"({"outer":{"x":1,"X":2}})", "json: duplicate key \"X\" (also written \"x\")"},
      {R"([{"k":1},{"K":1,"k":2}])", "json: duplicate key \"k\" (also written \"K\")"},
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    // The whole text is compared, so this also shows that the strict entry adds no position.
    EXPECT_EQ(v.error().Text(), c.error);
  }
  // The same key in sibling objects is no repetition.
  EXPECT_TRUE(ParseJSON(R"([{"k":1},{"k":2}])").ok());
  EXPECT_TRUE(ParseJSON(R"({"a":{"k":1},"b":{"k":2}})").ok());
  // The extended entry points at the repeated key.
  auto v = ParseJSONExtended("{\n \"a\": 1,\n \"A\": 2}");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Text(), "json: duplicate key \"A\" (also written \"a\"): row 3, column 4");
}

TEST(JsonTest, RefusesTrailingTextAndDeepNesting) {
  EXPECT_FALSE(ParseJSON("{} {}").ok());
  EXPECT_FALSE(ParseJSON("{} x").ok());
  EXPECT_TRUE(ParseJSON("{} \n\t ").ok());
  // The brackets are left open, which is a syntax error too. Finding "nesting" shows that the
  // depth limit stops the parser first, at the 513th bracket.
  std::string deep(100000, '[');
  auto v = ParseJSON(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().Text().find("nesting"), std::string::npos);
}

}  // namespace
}  // namespace corvane
