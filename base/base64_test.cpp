/*
 * Runs tables of texts through the encoder and decoder: known pairs in both directions, texts the
 * strict default must refuse, and single texts whose result changes with the form.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(Base64Test, KnownVectorsRoundTrip) {
  // The lengths cover tails of zero, one and two bytes. The last entry states its length because
  // the zero byte would otherwise end the string.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto back = Base64Decode(encoded);
    // Stops the test here on a refusal, as the next line dereferences the result.
    ASSERT_TRUE(back.has_value()) << encoded;
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64Test, RefusesNonCanonicalText) {
  // The entries with a blank or newline have five characters, so the length check already refuses
  // them. "=Zg=" and "Zg==Zg==" pass the padding check and fail on the inner "=".
  for (const char* bad :
       {"Zg", "Zg=", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "-_8=", "Z===", "=Zg=", "Zg==Zg=="}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

// One text under each form: "Zm8" is "fo" with its padding left off, "Zm-_"
// and "Zm+/" the same bytes in the two alphabets, "Zh" and "Zm9" carry set
// bits that no byte uses.
TEST(Base64Test, FormsDecideAlphabetPaddingAndLeftOverBits) {
  using A = Base64Alphabet;
  using P = Base64Padding;
  const std::string fo = "fo";
  const std::string f = "f";
  // The last 12 bits are 111110 111111, indexes 62 and 63, the two digits in which the alphabets
  // differ.
  const std::string marks("\x66\x6f\xbf", 3);
  struct Case {
    const char* text;
    Base64Form form;
    // nullopt means refused; an empty string is a successful decode of empty text.
    std::optional<std::string> want;
  };
  // Rows that omit the third form member keep lenient_bits false. Leniency covers the unused bits
  // alone: "Z" and "Zm=8" fail even with it set.
  const Case cases[] = {
      {"Zm8=", {A::kStandard, P::kRequired}, fo},
      {"Zm8", {A::kStandard, P::kRequired}, std::nullopt},
      {"Zm8", {A::kStandard, P::kOptional}, fo},
      {"Zm8=", {A::kStandard, P::kOptional}, fo},
      {"Zg=", {A::kStandard, P::kOptional}, std::nullopt},  // padding begun, not finished
      {"Zg=", {A::kStandard, P::kPartial}, f},
      {"Zg", {A::kStandard, P::kPartial}, f},
      {"Zg===", {A::kStandard, P::kPartial}, std::nullopt},
      {"Zm9v=", {A::kStandard, P::kPartial}, std::nullopt},  // no padding belongs there
      {"Zm8", {A::kStandard, P::kForbidden}, fo},
      {"Zm8=", {A::kStandard, P::kForbidden}, std::nullopt},
      {"Zm-_", {A::kUrl, P::kRequired}, marks},
      {"Zm+/", {A::kUrl, P::kRequired}, std::nullopt},
      {"Zm+/", {A::kStandard, P::kRequired}, marks},
      {"Zm-_", {A::kStandard, P::kRequired}, std::nullopt},
      {"Zh==", {A::kStandard, P::kRequired}, std::nullopt},
      {"Zh==", {A::kStandard, P::kRequired, true}, f},
      {"Zm9", {A::kUrl, P::kForbidden, true}, fo},
      {"Zm9", {A::kUrl, P::kForbidden}, std::nullopt},
      {"Z", {A::kStandard, P::kOptional, true}, std::nullopt},  // less than a byte
      {"Zm=8", {A::kStandard, P::kPartial, true}, std::nullopt},
      {"", {A::kUrl, P::kForbidden}, ""},
  };
  for (const auto& c : cases) {
    // Comparing the optionals checks refusal and decoded bytes in one step.
    EXPECT_EQ(Base64Decode(c.text, c.form), c.want)
        << c.text << " alphabet " << int(c.form.alphabet) << " padding " << int(c.form.padding) << " lenient "
        << c.form.lenient_bits;
  }
}

}  // namespace
}  // namespace tarvo
