// Which wrapped transport errors read as a closed connection or an ended
// stream.
#include <gtest/gtest.h>

#include "engine/adapter/conn.h"
#include "engine/vellquic/quic.h"
#include "quic/connection.h"
#include "quic/h3/session.h"

namespace corvane::vellquic {
namespace {

namespace q = tarvo::quic;
using K = q::CloseInfo::Kind;

// The remote flag says which side reset the stream, and the table below expects different results
// for the two sides with the same code.
Error StreamReset(uint64_t code, bool remote) {
  return Error(std::make_shared<q::StreamResetError>(code, remote));
}
Error Closed(K kind, bool application, uint64_t code) {
  q::CloseInfo info;
  info.kind = kind;
  info.application = application;
  info.code = code;
  return Error(std::make_shared<q::ConnectionClosedError>(info));
}
Error H3(uint64_t code) { return Error(std::make_shared<q::h3::H3Error>(code, true)); }

// An empty error must not gain a wrapper, or success would start to test as failure.
TEST(WrapErrorTest, NoErrorStaysNone) { EXPECT_FALSE(WrapError(Error())); }

TEST(WrapErrorTest, ClosedAndEndedByTheRules) {
  struct Case {
    const char* name;
    Error inner;
    // The two flags are independent: a local reset with code 0 is expected to match both, a peer
    // application close with code 0 only the first.
    bool closed, eof;
  };
  // The rows vary one property at a time. Code 0 is not enough by itself: an idle time-out with
  // code 0 matches neither target, and an application close with code 0 counts as closed only when
  // it comes from the peer. The last rows place the deciding error deeper in a chain or beside
  // another one, so the lookup has to search beyond the outermost error.
  const Case cases[] = {
      {"local stream reset, code 0", StreamReset(0, false), true, true},
      {"peer stream reset, code 0", StreamReset(0, true), false, false},
      {"local stream reset, code 5", StreamReset(5, false), false, false},
      {"local transport close, code 0", Closed(K::kLocal, false, 0), true, false},
      {"peer transport close, code 0", Closed(K::kPeer, false, 0), true, false},
      {"peer transport close, protocol violation", Closed(K::kPeer, false, 0xa), false, false},
      {"peer application close, code 0", Closed(K::kPeer, true, 0), true, false},
      {"local application close, code 0", Closed(K::kLocal, true, 0), false, false},
      {"peer application close, code 7", Closed(K::kPeer, true, 7), false, false},
      {"idle time-out", Closed(K::kIdle, false, 0), false, false},
      {"stateless reset", Closed(K::kStatelessReset, false, 0), false, false},
      {"handshake time-out", Closed(K::kHandshakeTimeout, false, 0), false, false},
      {"http/3 no error", H3(0x100), true, false},
      {"http/3 request cancelled", H3(0x10c), true, false},
      {"http/3 general protocol error", H3(0x101), false, false},
      {"closed connection in the chain", Wrap(adapter::ErrClosed(), "read"), true, false},
      {"end of stream in the chain", Wrap(adapter::ErrEOF(), "read"), false, true},
      {"peer reset wrapping a closed connection", Join({StreamReset(0, true), adapter::ErrClosed()}), true,
       false},
      {"a stream reset further down", Wrap(StreamReset(0, false), "relay"), true, true},
  };
  for (const auto& c : cases) {
    Error wrapped = WrapError(c.inner);
    const auto* node = wrapped.As<QuicError>();
    // A fatal check, because node is dereferenced below; a failure here ends the whole table,
    // while the other checks let the remaining rows run.
    ASSERT_NE(node, nullptr) << c.name;
    // Wrapping must leave the message as it was and keep the original error as the direct inner
    // one.
    EXPECT_EQ(wrapped.Text(), c.inner.Text()) << c.name;
    EXPECT_TRUE(node->Unwrap() == c.inner) << c.name;
    // The wrapper's own rules and the engine's Is agree, also one level down.
    for (const Error& seen : {wrapped, Wrap(wrapped, "copy")}) {
      EXPECT_EQ(seen.Is(adapter::ErrClosed()), c.closed) << c.name;
      EXPECT_EQ(seen.Is(adapter::ErrEOF()), c.eof) << c.name;
    }
    // Asks the wrapper node directly, without the chain walk of Error::Is, so a wrong rule cannot
    // hide behind a match further down.
    EXPECT_EQ(node->Is(adapter::ErrClosed()), c.closed) << c.name;
    EXPECT_EQ(node->Is(adapter::ErrEOF()), c.eof) << c.name;
    // The wrapped error itself matches; an unrelated target never does.
    EXPECT_TRUE(node->Is(c.inner)) << c.name;
    EXPECT_TRUE(wrapped.Is(c.inner)) << c.name;
    EXPECT_FALSE(node->Is(adapter::ErrDeadline())) << c.name;
    EXPECT_FALSE(wrapped.Is(adapter::ErrDeadline())) << c.name;
  }
}

// The reset sits two levels down, under the "read" wrap and the QuicError, and its code and side
// must still be readable by type.
TEST(WrapErrorTest, DetailsStayReachableThroughTheWrapper) {
  Error wrapped = WrapError(Wrap(StreamReset(0x10c, true), "read"));
  const auto* reset = wrapped.As<q::StreamResetError>();
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->code(), 0x10cu);
  EXPECT_TRUE(reset->remote());
}

}  // namespace
}  // namespace corvane::vellquic
