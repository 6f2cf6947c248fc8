// Dials with "netns" set: the sockets are made in the named namespace the test
// makes, so a peer listening only there is reached.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "base/sys_error.h"
#include "engine/common/dialer/dialer.h"
#include "engine/testing/coro.h"
#include "platform/netns.h"
#include "platform/testing/netns_fixture.h"

namespace corvane::dialer {
namespace {

namespace asio = boost::asio;
using tarvo::platform::InNetworkNamespace;
using tarvo::platform::testing::NetnsFixture;

using corvane::testing::RunUntilDone;

// A socket of `type` bound to 127.0.0.1 inside the namespace (listening when a
// stream); returns its fd and fills the port.
int BoundInside(const std::string& ns, int type, uint16_t& port) {
  // A socket belongs for life to the namespace it was created in, so the descriptor can be used
  // after the callback, from outside.
  auto fd = InNetworkNamespace(ns, [&]() -> Result<int> {
    int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0) return tarvo::SysError("socket", errno);
    sockaddr_in a{};
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then writes the chosen
    // port back into `a`.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        (type == SOCK_STREAM && ::listen(s, 4) != 0) ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(s);
      return tarvo::SysError("bind", e);
    }
    port = ntohs(a.sin_port);
    return s;
  });
  // The reason for a failure is dropped; callers check for a descriptor of at least 0. `port` is
  // written on success alone.
  return fd ? *fd : -1;
}

TEST(DialerNamespace, TcpAndUdpReachAPeerListeningOnlyInThatNamespace) {
  NetnsFixture ns;
  if (!ns.ok()) GTEST_SKIP() << "network namespaces unavailable";
  uint16_t tcp_port = 0, udp_port = 0;
  int listener = BoundInside(ns.name(), SOCK_STREAM, tcp_port);
  int receiver = BoundInside(ns.name(), SOCK_DGRAM, udp_port);
  ASSERT_GE(listener, 0);
  ASSERT_GE(receiver, 0);

  option::DialerOptions o;
  o.netns = ns.name();
  auto d = NewDefault(Context::Background(), o);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  asio::io_context io;

  auto conn = RunUntilDone(io, (*d)->DialContext(Context::Background(), "tcp",
                                                 *Socksaddr::Parse("127.0.0.1:" + std::to_string(tcp_port))));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  // SOCK_NONBLOCK applies to the accepted socket, not to the listener, which blocks. The dial has
  // already completed, so a connection that reached this listener is waiting in its queue.
  int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  EXPECT_GE(accepted, 0) << "the connection did not arrive inside the namespace";
  if (accepted >= 0) ::close(accepted);
  (*conn)->Close();

  auto dest = *Socksaddr::Parse("127.0.0.1:" + std::to_string(udp_port));
  auto packet = RunUntilDone(io, (*d)->ListenPacket(Context::Background(), dest));
  ASSERT_TRUE(packet.ok()) << packet.error().Text();
  const uint8_t ping[] = {'p', 'i', 'n', 'g'};
  auto sent = RunUntilDone(io, (*packet)->WriteTo(ping, dest));
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  char got[8] = {};
  // The buffer is larger than the four bytes sent, so a longer datagram would show up in the
  // count.
  EXPECT_EQ(::recv(receiver, got, sizeof(got), 0), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  (*packet)->Close();

  ::close(listener);
  ::close(receiver);
}

TEST(DialerNamespace, MissingNamespaceFailsTheDialNamingIt) {
  option::DialerOptions o;
  o.netns = "tarvo-no-such-ns";
  auto d = NewDefault(Context::Background(), o);
  // A missing namespace is no construction error: the name is looked up when a socket is made, so
  // the dial reports it.
  ASSERT_TRUE(d.ok()) << d.error().Text();
  asio::io_context io;
  auto conn =
      RunUntilDone(io, (*d)->DialContext(Context::Background(), "tcp", *Socksaddr::Parse("127.0.0.1:9")));
  ASSERT_FALSE(conn.ok());
  // Searched for as a part of the text, which leaves room for a prefix added by the dial. It also
  // shows that the dial failed on the namespace and not on the port.
  EXPECT_NE(conn.error().Text().find("get netns tarvo-no-such-ns: open: no such file or directory"),
            std::string::npos)
      << conn.error().Text();
}

}  // namespace
}  // namespace corvane::dialer
