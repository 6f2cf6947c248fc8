/*
 * Checks that errors keep their text and identity through wraps and joins, and that Result reports
 * the side it holds. Most cases build a small tree from leaves made with New, then compare its
 * printed text or search it with Is and As.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(ErrorTest, WrapChainsContextAndKeepsIdentity) {
  const Error sentinel = Error::New("no such host");
  Error e = Wrapf(Wrap(sentinel, "exchange"), "lookup {}", "example.com");
  EXPECT_EQ(e.Text(), "lookup example.com: exchange: no such host");
  EXPECT_TRUE(e.Is(sentinel));
  // The text is equal but the node is another one, so it must not match.
  EXPECT_FALSE(e.Is(Error::New("no such host")));
  EXPECT_FALSE(Wrap(Error(), "ctx"));
}

TEST(ErrorTest, JoinDropsEmptyAndRepeatedAndFlattens) {
  const Error a = Error::New("a"), b = Error::New("b"), c = Error::New("c");
  struct Case {
    std::vector<Error> in;
    std::string want;
  };
  // The fifth row has two separate nodes with the text "a", of which one survives. In the last row
  // the error exists but its text is empty, so it is dropped and c comes back without parentheses.
  const Case cases[] = {
      {{}, ""},
      {{Error(), Error()}, ""},
      {{a}, "a"},
      {{a, Error(), b}, "(a | b)"},
      {{a, Error::New("a"), b}, "(a | b)"},
      {{Join({a, b}), c}, "(a | b | c)"},
      {{Error::New(""), c}, "c"},
  };
  for (const auto& tc : cases) {
    Error got = Join(tc.in);
    EXPECT_EQ(got.Text(), tc.want);
    EXPECT_EQ(static_cast<bool>(got), !tc.want.empty());
  }
  Error joined = Join({Wrap(a, "x"), b});
  EXPECT_TRUE(joined.Is(a));
  EXPECT_TRUE(joined.Is(b));
  EXPECT_FALSE(joined.Is(c));
}

TEST(ErrorTest, JoinLinesKeepsOrderOnSeparateLines) {
  // The texts are out of alphabetical order to show that nothing sorts them, and the empty error
  // between them leaves no blank line.
  EXPECT_EQ(JoinLines({Error::New("second"), Error(), Error::New("first")}).Text(), "second\nfirst");
}

struct CodeError : ErrorNode {
  int code;
  explicit CodeError(int c) : code(c) {}
  std::string Text() const override { return "code " + std::to_string(code); }
};

TEST(ErrorTest, AsFindsTypedNodeThroughWrapsAndJoins) {
  Error typed(std::make_shared<CodeError>(7));
  // The search misses on "other", then reaches the typed node as the cause of the second member.
  Error e = Join({Error::New("other"), Wrap(typed, "ctx")});
  ASSERT_NE(e.As<CodeError>(), nullptr);
  EXPECT_EQ(e.As<CodeError>()->code, 7);
  EXPECT_EQ(Error::New("x").As<CodeError>(), nullptr);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error::New("bad");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.error());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "bad");
}

}  // namespace
}  // namespace tarvo
