#include "base/unicode_case.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// Characters whose lower case differs in UTF-8 length, lies far away, or is
// left alone; bytes that are not UTF-8 pass through.
TEST(UnicodeCaseTest, LowersEveryCharacterBySimpleMapping) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"ASCII", "Game.EXE", "game.exe"},
      {"Latin-1, the multiplication sign kept", "ÀÖ×ØÞ", "àö×øþ"},
      {"Y with diaeresis leaves Latin-1", "Ÿ", "ÿ"},
      {"dotted capital I is i, one byte shorter", "İSTANBUL", "istanbul"},
      {"Kelvin sign is k", "\u212A", "k"},
      {"A with stroke grows a byte", "Ⱥ", "ⱥ"},
      {"alternating pairs", "ĀāĂ", "āāă"},
      {"Greek sigma, not its final form", "ΟΔΟΣ", "οδοσ"},
      {"Cyrillic", "ИГРА", "игра"},
      {"title-case digraph", "ǅ", "ǆ"},
      {"sharp s has no simple lower case change", "ẞß", "ßß"},
      {"beyond the basic plane", "\U00010400\U0001E900", "\U00010428\U0001E922"},
      {"already lower", "bücher", "bücher"},
      {"stray continuation and truncated bytes", "A\x80Z\xD0", "a\x80z\xD0"},
      {"overlong form and surrogate kept as bytes", "\xC0\xC1\xED\xA0\x80", "\xC0\xC1\xED\xA0\x80"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLowerUnicode(c.text), c.want) << c.name;
  }
  EXPECT_TRUE(EqualLowerUnicode("ÉCRAN", "écran"));
  EXPECT_FALSE(EqualLowerUnicode("ecran", "écran"));
}

// Code points at the edges of the table's ranges: the last one that lowers,
// the first one after it that does not, every other one of a paired run.
TEST(UnicodeCaseTest, RangeEdges) {
  const std::pair<char32_t, char32_t> cases[] = {
      {U'A', U'a'},
      {U'Z', U'z'},
      {U'[', U'['},
      {U'\u00DE', U'\u00FE'},
      {U'\u00DF', U'\u00DF'},
      {U'\u012E', U'\u012F'},
      {U'\u012F', U'\u012F'},
      {U'\u0130', U'i'},
      {U'\u0131', U'\u0131'},
      {U'\U0001E921', U'\U0001E943'},
      {U'\U0001E922', U'\U0001E922'},
      {U'\U0010FFFF', U'\U0010FFFF'},
  };
  for (auto [c, want] : cases) EXPECT_EQ(SimpleLower(c), want) << std::hex << uint32_t(c);
}

}  // namespace
}  // namespace tarvo
