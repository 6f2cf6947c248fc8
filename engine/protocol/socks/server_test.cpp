#include "engine/protocol/socks/server.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cerrno>

#include "base/strings.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/dialer/syserr.h"

namespace corvane::socks {
namespace {

// The SOCKS5 reply tells the client why a CONNECT failed; the answer comes
// from the errno of the failure, wherever it sits in the cause, never from
// words that happen to stand in a text.
TEST(ReplyCodeTest, FollowsTheErrnoOfTheCause) {
  struct Case {
    const char* name;
    Error cause;
    int code;
  };
  const Case cases[] = {
      {"network unreachable", Wrap(SysError(ENETUNREACH), "dial tcp6 [2001:db8::1]:80"), 3},
      {"host unreachable", Wrap(SysError(EHOSTUNREACH), "dial tcp4 192.0.2.1:80"), 4},
      {"connection refused", Wrap(SysError(ECONNREFUSED), "dial tcp4 192.0.2.1:80"), 5},
      {"refused, from an Asio error code", adapter::FromErrorCode(boost::asio::error::connection_refused), 5},
      {"not permitted (a blocking outbound)", dialer::ErrPermission(), 2},
      {"access denied", Wrap(SysError(EACCES), "dial tcp4 192.0.2.1:25"), 2},
      {"first errno of a joined dial",
       Join({Wrap(SysError(ENETUNREACH), "dial tcp6 [2001:db8::1]:80"),
             Wrap(SysError(ECONNREFUSED), "dial tcp4 192.0.2.1:80")}),
       3},
      {"time-out", Wrap(dialer::ErrTimeout(), "dial tcp4 192.0.2.1:80"), 1},
      {"other errno", SysError(EMFILE), 1},
      {"no cause", Error(), 1},
      // Texts that only read like system errors: a relayed upstream answer, a
      // message of ours.
      {"upstream's words", Errorf("http proxy replied {}", tarvo::Quote("502 Connection refused")), 1},
      {"our words", Error::New("route rejected: permission denied by rule 3"), 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(int{ReplyCodeFor(c.cause)}, c.code) << c.name << ": " << c.cause.Text();
}

}  // namespace
}  // namespace corvane::socks
