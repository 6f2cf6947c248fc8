// Interface binding inside a network namespace the test makes: two veth links
// each with a route to the same prefix (the first preferred), so a socket
// bound to the second link must leave through it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <mutex>

#include "engine/adapter/conn.h"
#include "engine/common/dialer/bind_verify.h"
#include "engine/common/dialer/socket.h"

namespace corvane::dialer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string Out(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof(buf), f)) out += buf;
    pclose(f);
  }
  return out;
}

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "tarvo-dialer-" + std::to_string(getpid());
    // One left by a killed process that had this pid is stale: replaced.
    auto add = [&] { return Sh("ip netns add " + name_) == 0; };
    if (geteuid() != 0 || !(add() || (Sh("ip netns del " + name_) == 0 && add())))
      GTEST_SKIP() << "cannot make network namespaces";
    made_ = true;
    // veth pairs, both ends inside: a route on each first end.
    const char* setup[] = {
        "link add a0 type veth peer name b0",
        "link add a1 type veth peer name b1",
        "addr add 10.77.0.1/24 dev a0",
        "addr add 10.78.0.1/24 dev a1",
        "link set a0 up",
        "link set b0 up",
        "link set a1 up",
        "link set b1 up",
        "route add 10.90.0.0/16 dev a0 metric 10",
        "route add 10.90.0.0/16 dev a1 metric 20",
        // Fixed neighbours: a datagram leaves at once, with no address resolution traffic.
        "neigh add 10.90.1.1 lladdr 02:00:00:00:00:01 dev a0 nud permanent",
        "neigh add 10.90.1.1 lladdr 02:00:00:00:00:01 dev a1 nud permanent",
    };
    // No IPv6 chatter on the links, so packet counters move only with our sends.
    ASSERT_EQ(Sh("ip netns exec " + name_ +
                 " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"),
              0);
    for (const char* s : setup) ASSERT_EQ(Sh("ip -n " + name_ + " " + s), 0) << s;
    original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(target, 0);
    ASSERT_EQ(setns(target, CLONE_NEWNET), 0);
    close(target);
    entered_ = true;
  }
  void TearDown() override {
    if (entered_) setns(original_, CLONE_NEWNET);
    if (original_ >= 0) close(original_);
    if (made_) Sh("ip netns del " + name_);
  }

  uint64_t TxPackets(const std::string& link) {
    return std::stoull(
        "0" + Out("ip netns exec " + name_ + " cat /sys/class/net/" + link + "/statistics/tx_packets"));
  }

  template <typename T>
  T Run(asio::awaitable<T> aw) {
    std::optional<T> out;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
    io_.run();
    io_.restart();
    return std::move(*out);
  }

  // Sends one datagram toward the routed prefix through a socket made with `controls`.
  Result<UdpSocket> SendOne(const ControlChain& controls) {
    DialRecord rec;
    rec.controls = controls;
    auto sock = Run(DialUDP(Context::Background(), rec, *Socksaddr::Parse("10.90.1.1:5353")));
    if (sock) {
      boost::system::error_code ec;
      sock->send(asio::buffer("x", 1), 0, ec);
      EXPECT_FALSE(ec) << ec.message();
    }
    return sock;
  }

  std::string name_;
  bool made_ = false;
  bool entered_ = false;
  int original_ = -1;
  asio::io_context io_;
};

TEST_F(NetnsTest, BoundSocketLeavesThroughItsInterfaceAndReadBackMatches) {
  std::mutex mu;
  std::vector<WindowsUDPInterfaceBindingEvent> events;
  auto ctx =
      WithWindowsUDPInterfaceBindingObserver(Context::Background(), [&](WindowsUDPInterfaceBindingEvent e) {
        std::lock_guard lock(mu);
        events.push_back(e);
      });
  uint32_t d0 = if_nametoindex("a0"), d1 = if_nametoindex("a1");
  ASSERT_NE(d0, 0u);
  ASSERT_NE(d1, 0u);

  // Unbound: the preferred route's link.
  auto tx0 = TxPackets("a0"), tx1 = TxPackets("a1");
  ASSERT_TRUE(SendOne(ControlChain{}).ok());
  EXPECT_EQ(TxPackets("a0"), tx0 + 1);
  EXPECT_EQ(TxPackets("a1"), tx1);

  // Bound to a1 with verification: leaves through a1, read back matches.
  ControlChain bound;
  bound.Append(VerifyBindInterfaceControl(ctx, BindToInterface(SystemInterfaceByName, "a1"),
                                          SystemInterfaceByName, "a1"));
  tx0 = TxPackets("a0");
  tx1 = TxPackets("a1");
  auto sock = SendOne(bound);
  ASSERT_TRUE(sock.ok()) << sock.error().Text();
  EXPECT_EQ(TxPackets("a1"), tx1 + 1);
  EXPECT_EQ(TxPackets("a0"), tx0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (WindowsUDPInterfaceBindingEvent{"verified", "ipv4", "udp4", d1, d1}));

  // TCP through the same control is bound but never checked.
  DialRecord rec;
  rec.controls = bound;
  rec.timeout = 300ms;
  tx1 = TxPackets("a1");
  auto tcp = Run(DialTCP(ctx, rec, *Socksaddr::Parse("10.90.1.1:80")));
  ASSERT_FALSE(tcp.ok());  // nobody answers behind the link
  EXPECT_TRUE(tcp.error().Is(adapter::ErrDeadline())) << tcp.error().Text();
  EXPECT_EQ(tcp.error().Text(), "dial tcp4 10.90.1.1:80: i/o timeout");
  EXPECT_GT(TxPackets("a1"), tx1) << "SYN did not leave through the bound link";
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(NetnsTest, BindingChangedUnderTheCheckIsRefusedAsMismatch) {
  std::vector<WindowsUDPInterfaceBindingEvent> events;
  auto ctx = WithWindowsUDPInterfaceBindingObserver(
      Context::Background(), [&](WindowsUDPInterfaceBindingEvent e) { events.push_back(e); });
  uint32_t d0 = if_nametoindex("a0"), d1 = if_nametoindex("a1");
  // The bind goes to a1 and something moves the socket to a0 before the check.
  Control moved = [](std::string_view network, std::string_view address, int fd) -> Error {
    if (auto err = BindToInterface(SystemInterfaceByName, "a1")(network, address, fd)) return err;
    return BindSocketToInterface(fd, "a0", static_cast<int>(if_nametoindex("a0")));
  };
  ControlChain chain;
  chain.Append(VerifyBindInterfaceControl(ctx, moved, SystemInterfaceByName, "a1"));
  auto tx = TxPackets("a0") + TxPackets("a1");
  auto sock = SendOne(chain);
  ASSERT_FALSE(sock.ok());
  EXPECT_EQ(sock.error().Text(),
            fmt::format("dial udp4 10.90.1.1:5353: Windows UDP bound interface mismatch: "
                        "expected {}, got {}",
                        d1, d0));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (WindowsUDPInterfaceBindingEvent{"index_mismatch", "ipv4", "udp4", d0, d1}));
  EXPECT_EQ(TxPackets("a0") + TxPackets("a1"), tx) << "a refused socket sent data";

  // The link disappears: the lookup fails the socket and no event is sent.
  ASSERT_EQ(Sh("ip -n " + name_ + " link del a1"), 0);
  events.clear();
  ControlChain gone;
  gone.Append(VerifyBindInterfaceControl(ctx, BindToInterface(SystemInterfaceByName, "a1"),
                                         SystemInterfaceByName, "a1"));
  sock = SendOne(gone);
  ASSERT_FALSE(sock.ok());
  EXPECT_NE(sock.error().Text().find("resolve Windows UDP bind interface: "), std::string::npos)
      << sock.error().Text();
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace corvane::dialer
