#include "base/strings.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(StringsTest, CaseFoldsAsciiLettersOnly) {
  struct Case {
    std::string_view in, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Corvane_TUN-0", "corvane_tun-0", "CORVANE_TUN-0"},
      {"@[`{", "@[`{", "@[`{"},  // the neighbours of A-Z and a-z
      // Latin-1 and UTF-8 bytes are never letters, whatever the locale says.
      {"\xC0\xE9\xC3\x89", "\xC0\xE9\xC3\x89", "\xC0\xE9\xC3\x89"},
      {std::string_view("A\0b", 3), std::string_view("a\0b", 3), std::string_view("A\0B", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
}

TEST(StringsTest, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {".EXE", ".exe", true},
      {"abc", "abcd", false},
      {"[", "{", false},                // 0x5B and 0x7B differ by the case bit but are not letters
      {"\xC9", "\xE9", false},          // Latin-1 É and é are bytes, not letters
      {"\xC3\x89", "\xC3\xA9", false},  // so are UTF-8 É and é
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(StringsTest, DecodeHex) {
  struct Case {
    const char* text;
    std::optional<std::vector<uint8_t>> want;
  };
  const Case cases[] = {
      {"", std::vector<uint8_t>{}},
      {"00ff7A", std::vector<uint8_t>{0x00, 0xff, 0x7a}},
      {"0", std::nullopt},
      {"0g", std::nullopt},
      {"0 ", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHex(c.text), c.want) << c.text;
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('/'), -1);
}

TEST(StringsTest, TrimSpace) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  eth0 ", "eth0"},
      {"a b", "a b"},
      {"\xC2\xA0name\xE3\x80\x80", "name"},        // U+00A0 and U+3000
      {"\xE2\x80\x80\xE2\x80\x8Ax\xC2\x85", "x"},  // U+2000, U+200A, U+0085
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // U+200B is not white space
      {"x\xC2", "x\xC2"},                          // a cut sequence stays
      {"\xA0x\xA0", "\xA0x\xA0"},                  // a lone continuation byte is not U+00A0
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

TEST(StringsTest, IsValidUtf8) {
  struct Case {
    std::string_view in;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xC3", false},                                 // cut short
      {"\xC0\xAF", false},                             // overlong '/'
      {"\xE0\x80\xAF", false},                         // overlong '/'
      {"\xED\xA0\x80", false},                         // surrogate
      {"\xF4\x90\x80\x80", false},                     // past U+10FFFF
      {"\x80", false},                                 // lone continuation byte
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.in), c.valid) << Quote(c.in);
}

TEST(StringsTest, QuoteEscapesWhatDoesNotPrint) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"example.com", R"("example.com")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"a\"b\\c\n\x01", R"("a\"b\\c\n\x01")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD prints
      // Bytes that are not UTF-8 are escaped one by one.
      {"\xFF\xC3", R"("\xff\xc3")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      // Characters that do not print.
      {"\xC2\x85", R"("\u0085")"},
      {"a\xC2\xA0"
       "b",
       R"("a\u00a0b")"},
      {"\xC2\xAD", R"("\u00ad")"},
      {"\xE2\x80\x8B\xE2\x80\xAE", R"("\u200b\u202e")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xEE\x80\x80", R"("\ue000")"},
      {"\xEF\xBF\xBF", R"("\uffff")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace tarvo
