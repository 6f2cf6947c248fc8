/*
 * Checks how errno errors read and that their number survives wrapping and joining.
 */
#include "base/sys_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarvo {
namespace {

TEST(SysErrorTest, TextIsLowerCaseWithOptionalContext) {
  struct Case {
    Error err;
    const char* text;
  };
  const Case cases[] = {
      {SysError(ECONNREFUSED), "connection refused"},
      {SysError("open /nonexistent", ENOENT), "open /nonexistent: no such file or directory"},
      {SysError("", EPERM), "operation not permitted"},
      {SysError(EDOTDOT), "RFS specific error"},  // an acronym keeps its capitals
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.text);
}

// Text that merely looks like an errno message yields 0, because the number comes from the node.
// Where a join holds two errnos the first one wins: EADDRINUSE, not ECONNREFUSED.
TEST(SysErrorTest, CodeFoundAnywhereInAChain) {
  Error refused = SysError(ECONNREFUSED);
  struct Case {
    const char* name;
    Error err;
    int code;
  };
  const Case cases[] = {
      {"none", Error(), 0},
      {"plain text", Error::New("connection refused"), 0},
      {"bare", refused, ECONNREFUSED},
      {"wrapped twice", Wrap(Wrap(refused, "dial tcp4 192.0.2.1:80"), "outbound"), ECONNREFUSED},
      {"in a join", Join({Error::New("i/o timeout"), Wrap(SysError(ENETUNREACH), "dial tcp6")}), ENETUNREACH},
      {"first of a join", Join({SysError("bind", EADDRINUSE), refused}), EADDRINUSE},
  };
  for (const auto& c : cases) EXPECT_EQ(SysErrorCode(c.err), c.code) << c.name;
  // Is() goes by node identity here: the wrapped error still contains the node of refused, while a
  // second SysError call with an equal code does not match.
  EXPECT_TRUE(Wrap(refused, "dial").Is(refused));
  EXPECT_FALSE(SysError(ECONNREFUSED).Is(refused)) << "each call makes its own node";
}

}  // namespace
}  // namespace tarvo
