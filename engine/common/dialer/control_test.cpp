/*
 * Applies the controls to kernel sockets and reads the options back with getsockopt. The earlier
 * tests work on bare descriptors; the dialing tests connect to loopback listeners and look at the
 * finished socket or at the bytes the peer received. A dial runs as a coroutine on a local
 * io_context: it is spawned, run() works until nothing is left, and the test then inspects the
 * optional that the coroutine filled. Values that differ between hosts, such as the system's
 * keep-alive times, are measured first and used as expectations.
 */
#include "engine/common/dialer/control.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "engine/adapter/socket_conn.h"
#include "engine/common/dialer/socket.h"
#include "engine/common/dialer/syserr.h"

namespace corvane::dialer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A failed query is recorded as a test failure, but the caller goes on with whatever `v` holds,
// which starts as -1.
int GetInt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof(v);
  EXPECT_EQ(getsockopt(fd, level, opt, &v, &len), 0);
  return v;
}

// Closing in the destructor also covers an ASSERT that leaves the test early.
struct Fd {
  explicit Fd(int domain, int type) : fd(socket(domain, type, 0)) {}
  ~Fd() { close(fd); }
  int fd;
};

TEST(SocketControls, DontFragmentActsOnUdpOfItsFamilyOnly) {
  struct Case {
    const char* network;
    int domain;
    int type;
    int want_v4;  // -1: not checked
    int want_v6;
  };
  // The two "udp" rows differ in the socket alone. The IPv6 socket accepts both options; the IPv4
  // one refuses the IPv6 option, and the control must still succeed.
  const Case cases[] = {
      {"udp4", AF_INET, SOCK_DGRAM, IP_PMTUDISC_DO, -1},
      {"udp6", AF_INET6, SOCK_DGRAM, -1, IPV6_PMTUDISC_DO},
      {"udp", AF_INET6, SOCK_DGRAM, IP_PMTUDISC_DO, IPV6_PMTUDISC_DO},
      {"udp", AF_INET, SOCK_DGRAM, IP_PMTUDISC_DO, -1},
      {"tcp4", AF_INET, SOCK_STREAM, -2, -1},  // -2: must keep the system default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + (c.domain == AF_INET ? " v4 socket" : " v6 socket"));
    Fd s(c.domain, c.type);
    // Taken before the control runs, as the TCP row has no fixed value to expect and is compared
    // with its own earlier state.
    int before = GetInt(s.fd, IPPROTO_IP, IP_MTU_DISCOVER);
    // An empty Error tests false, so ASSERT_FALSE here means the control succeeded.
    ASSERT_FALSE(DontFragment()(c.network, "127.0.0.1:53", s.fd));
    if (c.want_v4 == -2) {
      EXPECT_EQ(GetInt(s.fd, IPPROTO_IP, IP_MTU_DISCOVER), before);
    }
    if (c.want_v4 >= 0) {
      EXPECT_EQ(GetInt(s.fd, IPPROTO_IP, IP_MTU_DISCOVER), c.want_v4);
    }
    if (c.want_v6 >= 0) {
      EXPECT_EQ(GetInt(s.fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER), c.want_v6);
    }
  }
  // A real failure (a closed descriptor) aborts with the option's name.
  auto err = DontFragment()("udp4", "", -1);
  // A bad descriptor is not among the errors the control tolerates, so the first option it tries
  // already ends it.
  EXPECT_EQ(err.Text(), "SETSOCKOPT IP_MTU_DISCOVER IP_PMTUDISC_DO: bad file descriptor");
}

TEST(SocketControls, KeepAliveReuseAddrAndChainOrder) {
  Fd s(AF_INET, SOCK_STREAM);
  // `fresh` keeps its default of false, so the values are set without being compared with the
  // system's.
  ASSERT_FALSE(ApplyKeepAlive(s.fd, KeepAlive{true, 30s, 7s, 4}));
  EXPECT_EQ(GetInt(s.fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(GetInt(s.fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(GetInt(s.fd, IPPROTO_TCP, TCP_KEEPINTVL), 7);
  EXPECT_EQ(GetInt(s.fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
  // Switching off changes SO_KEEPALIVE and leaves the times set above in place.
  ASSERT_FALSE(ApplyKeepAlive(s.fd, KeepAlive{false}));
  EXPECT_EQ(GetInt(s.fd, SOL_SOCKET, SO_KEEPALIVE), 0);

  std::vector<std::string> calls;
  ControlChain chain;
  chain.Append([&](std::string_view n, std::string_view a, int) {
    calls.push_back("first " + std::string(n) + " " + std::string(a));
    return Error();
  });
  // This control records no call; that it ran between the two recording ones is seen from the
  // socket option checked at the end.
  chain.Append(ReuseAddr());
  chain.Append([&](std::string_view, std::string_view, int) {
    calls.push_back("fails");
    return Error::New("refused by control");
  });
  // Must stay out of `calls`: the control before it fails, and the chain stops there.
  chain.Append([&](std::string_view, std::string_view, int) {
    calls.push_back("never");
    return Error();
  });
  EXPECT_EQ(chain.Run("tcp4", "127.0.0.1:80", s.fd).Text(), "refused by control");
  EXPECT_EQ(calls, (std::vector<std::string>{"first tcp4 127.0.0.1:80", "fails"}));
  EXPECT_EQ(GetInt(s.fd, SOL_SOCKET, SO_REUSEADDR), 1);
}

// Whatever the dial leaves out because the system already has it, the dialed
// socket ends up with the record's keep-alive settings.
TEST(SocketControls, DialedSocketsCarryTheRecordsKeepAlive) {
  // This socket is never connected or changed, so it shows the values a new socket starts with on
  // this host.
  Fd probe(AF_INET, SOCK_STREAM);
  const int sys_idle = GetInt(probe.fd, IPPROTO_TCP, TCP_KEEPIDLE);
  const int sys_interval = GetInt(probe.fd, IPPROTO_TCP, TCP_KEEPINTVL);
  const int sys_count = GetInt(probe.fd, IPPROTO_TCP, TCP_KEEPCNT);
  struct Case {
    const char* name;
    KeepAlive ka;
    int on, idle, interval, count;
  };
  // A count of 0 leaves the probe count alone, hence `sys_count` in most rows. In the third row
  // both times equal the system's, so the dial may skip them, yet keep-alive itself must still be
  // switched on. The last row expects untouched times.
  const std::vector<Case> cases = {
      {"defaults", KeepAlive{}, 1, 300, 75, sys_count},
      {"own values", KeepAlive{true, 30s, 7s, 4}, 1, 30, 7, 4},
      {"the system's values",
       KeepAlive{true, std::chrono::seconds(sys_idle), std::chrono::seconds(sys_interval)}, 1, sys_idle,
       sys_interval, sys_count},
      {"off", KeepAlive{false}, 0, sys_idle, sys_interval, sys_count},
  };
  asio::io_context io;
  // Port 0 lets the kernel pick a free port. Nothing accepts here: the kernel completes the
  // handshake for a listening socket, and that is enough for the dial to finish.
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Socksaddr dest(FromAsio(acc.local_endpoint().address()), acc.local_endpoint().port());
  for (const auto& c : cases) {
    for (bool fast_open : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fast_open ? " (fast open)" : ""));
      DialRecord rec;
      rec.keep_alive = c.ka;
      std::optional<Result<TcpSocket>> dialed;
      // The coroutine refers to locals of this iteration. They are still alive when it uses them
      // because run() below finishes it first.
      asio::co_spawn(
          io,
          [&]() -> Awaitable<void> {
            // Not a conditional expression of two awaits: GCC 12 miscompiles that.
            if (fast_open) {
              dialed.emplace(
                  co_await DialTCPFastOpen(Context::Background(), rec, dest, asio::buffer("x", 1)));
            } else {
              dialed.emplace(co_await DialTCP(Context::Background(), rec, dest));
            }
          },
          asio::detached);
      io.run();
      io.restart();
      // Also catches a coroutine that ended without storing a result, before the optional is
      // dereferenced.
      ASSERT_TRUE(dialed && dialed->ok()) << (dialed ? dialed->error().Text() : "no result");
      // The descriptor is borrowed; the socket inside `dialed` still owns and closes it.
      int fd = (*dialed)->native_handle();
      EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_KEEPALIVE), c.on);
      EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
      EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
      EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPCNT), c.count);
    }
  }
}

TEST(SocketControls, BindToInterfaceAndReadBack) {
  Fd s(AF_INET, SOCK_DGRAM);
  auto unbound = ReadBoundInterface(s.fd);
  ASSERT_TRUE(unbound.ok()) << unbound.error().Text();
  EXPECT_EQ(*unbound, 0u);

  // The factory only captures its arguments. Lookup and binding happen in the second call, on the
  // descriptor given there.
  ASSERT_FALSE(BindToInterface(SystemInterfaceByName, "lo")("udp4", "127.0.0.1:9", s.fd));
  auto bound = ReadBoundInterface(s.fd);
  ASSERT_TRUE(bound.ok()) << bound.error().Text();
  EXPECT_EQ(*bound, if_nametoindex("lo"));

  // A missing lookup is reported when the control runs, not when it is made. In both cases here
  // the error comes before the socket is touched.
  EXPECT_EQ(BindToInterface(nullptr, "lo")("udp4", "", s.fd).Text(), "invalid argument");
  EXPECT_EQ(BindToInterface(SystemInterfaceByName, "no-such-if0")("udp4", "", s.fd).Text(),
            "route ip+net: no such network interface: no-such-if0");
}

TEST(SystemErrors, TextsAreLowerCaseAndKeepTheCode) {
  EXPECT_EQ(ErrPermission().Text(), "operation not permitted");
  // Wrapping adds context to the text but keeps the errno value reachable, so code can still
  // branch on it.
  EXPECT_EQ(SysErrorCode(Wrap(ErrPermission(), "dial")), EPERM);
  EXPECT_EQ(adapter::FromErrorCode(boost::asio::error::connection_refused).Text(), "connection refused");
}

// Fast Open: the first bytes go out with the connection request when the host
// allows it; either way the peer gets them in order, and failures surface.
TEST(FastOpen, FirstBytesReachThePeerAndFailuresSurface) {
  asio::io_context io;
  for (bool server_tfo : {true, false}) {
    SCOPED_TRACE(server_tfo ? "listener with fast open" : "plain listener");
    asio::ip::tcp::acceptor acc(io);
    acc.open(asio::ip::tcp::v4());
    if (server_tfo) {
      int qlen = 16;
      // The result is ignored on purpose of the loop's contract: a host that refuses the option
      // leaves a plain listener, and the bytes must arrive just the same.
      setsockopt(acc.native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof(qlen));
    }
    acc.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acc.listen();
    Socksaddr dest(FromAsio(acc.local_endpoint().address()), acc.local_endpoint().port());
    for (int round = 0; round < 2; ++round) {  // the second round may use a cookie
      std::string got;
      std::optional<Result<TcpSocket>> dialed;
      asio::co_spawn(
          io,
          [&]() -> Awaitable<void> {
            DialRecord rec;
            dialed.emplace(
                co_await DialTCPFastOpen(Context::Background(), rec, dest, asio::buffer("hello", 5)));
          },
          asio::detached);
      asio::ip::tcp::socket peer(io);
      acc.async_accept(peer, [&](boost::system::error_code ec) {
        ASSERT_FALSE(ec);
        // The buffer is shared with the read handler, which keeps it alive after the accept
        // handler has returned.
        auto buf = std::make_shared<std::array<char, 5>>();
        // Completes with all five bytes or an error, so it does not matter whether they came with
        // the connection request or after it.
        asio::async_read(peer, asio::buffer(*buf), [&, buf](boost::system::error_code ec2, size_t n) {
          ASSERT_FALSE(ec2);
          got.assign(buf->data(), n);
        });
      });
      io.run();
      io.restart();
      ASSERT_TRUE(dialed && dialed->ok()) << (dialed ? dialed->error().Text() : "no result");
      EXPECT_EQ(got, "hello");
    }
    acc.close();
  }
  // Nobody listening: the refusal comes back from the dial.
  asio::ip::tcp::acceptor gone(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The address must be read before the close below. Opening and closing a listener yields a port
  // that was free a moment ago and that nobody listens on now.
  Socksaddr dest(FromAsio(gone.local_endpoint().address()), gone.local_endpoint().port());
  gone.close();
  std::optional<Result<TcpSocket>> dialed;
  asio::co_spawn(
      io,
      [&]() -> Awaitable<void> {
        DialRecord rec;
        dialed.emplace(co_await DialTCPFastOpen(Context::Background(), rec, dest, asio::buffer("x", 1)));
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(dialed);
  ASSERT_FALSE(dialed->ok());
  // The error names the network with its family, then the destination, then the cause.
  EXPECT_EQ(dialed->error().Text(), "dial tcp4 " + dest.String() + ": connection refused");
}

}  // namespace
}  // namespace corvane::dialer
