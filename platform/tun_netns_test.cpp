/*
 * Exercises TunDevice against the real kernel inside a network namespace, and checks the outcome
 * with the ip and nft tools, with datagrams sent through chosen links and with packets read from
 * the descriptor. The tests follow an adapter through Create, Start and Close, and also through
 * the ways it can end without Close. Each test body is a lambda passed to ns_.Run, so a failed
 * ASSERT or a return leaves only that lambda.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <string>

#include "platform/testing/netns_fixture.h"
#include "platform/tun.h"

namespace tarvo::platform {
namespace {

using testing::NetnsFixture;

// The output of a command run inside the namespace.

// An adapter at 198.18.42.1/30 with automatic routes.
TunConfig RoutedAdapter(const char* name) {
  TunConfig c;
  c.name = name;
  c.inet4_address = {*Prefix::Parse("198.18.42.1/30")};
  c.auto_route = true;
  return c;
}

// A skip in SetUp keeps the test body from running, so the tests may take the namespace and the
// tun device node for granted.
class TunDeviceNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.ok()) GTEST_SKIP() << "network namespaces unavailable";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  }
  NetnsFixture ns_;
};

TEST_F(TunDeviceNetns, AdapterWithAddressesAndRoutesThatGoWithIt) {
  ASSERT_TRUE(ns_.Run([&] {
    TunConfig c;
    c.name = "tvtunA";
    // IPv6 requires links to carry 1280 bytes, so 1190 together with an IPv6 address must be
    // refused by Create. The same config is then reused with 1300.
    c.mtu = 1190;
    c.inet4_address = {*Prefix::Parse("198.18.42.1/30")};
    c.inet6_address = {*Prefix::Parse("fdfe:dcba:9876::1/126")};
    auto small = TunDevice::Create(c);
    ASSERT_FALSE(small.ok());
    EXPECT_EQ(small.error().Text(), "IPv6 address on a tun MTU of 1190, below the IPv6 minimum 1280");
    c.mtu = 1300;
    c.inet6_address = {*Prefix::Parse("fdfe:dcba:9876::1/126")};
    c.auto_route = true;
    c.inet4_route_exclude_address = {*Prefix::Parse("10.0.0.0/8"), *Prefix::Parse("192.168.0.0/16")};
    c.inet6_route_address = {*Prefix::Parse("2001:db8::/32")};
    auto dev = TunDevice::Create(c);
    ASSERT_TRUE(dev.ok()) << dev.error().Text();
    EXPECT_EQ((*dev)->name(), "tvtunA");
    EXPECT_GE((*dev)->fd(), 0);
    std::string link = ns_.Output("ip -o link show tvtunA");
    EXPECT_NE(link.find("mtu 1300"), std::string::npos) << link;
    std::string addrs = ns_.Output("ip -o addr show dev tvtunA");
    EXPECT_NE(addrs.find("198.18.42.1/30"), std::string::npos) << addrs;
    EXPECT_NE(addrs.find("fdfe:dcba:9876::1/126"), std::string::npos) << addrs;
    // Create sets addresses but no routes; those are left to Start.
    EXPECT_EQ(ns_.Output("ip route show dev tvtunA proto static"), "");

    // An Error converts to true when something failed, so ASSERT_FALSE here demands success.
    ASSERT_FALSE((*dev)->Start());
    EXPECT_NE(ns_.Output("ip -o link show tvtunA").find("UP"), std::string::npos);
    std::string v4 = ns_.Output("ip route get 1.1.1.1");
    EXPECT_NE(v4.find("dev tvtunA"), std::string::npos) << v4;
    std::string excluded = ns_.Output("ip route get 10.1.2.3");
    EXPECT_EQ(excluded.find("dev tvtunA"), std::string::npos) << excluded;
    std::string v6 = ns_.Output("ip -6 route get 2001:db8::5");
    EXPECT_NE(v6.find("dev tvtunA"), std::string::npos) << v6;
    std::string v6out = ns_.Output("ip -6 route get 2001:db9::5");
    EXPECT_EQ(v6out.find("dev tvtunA"), std::string::npos) << v6out;
    EXPECT_FALSE((*dev)->routes().empty());

    EXPECT_FALSE((*dev)->Close());
    // The second call checks that closing again is harmless and reports no error.
    EXPECT_FALSE((*dev)->Close());
    EXPECT_EQ(ns_.Output("ip route show proto static"), "");
    EXPECT_EQ(ns_.Output("ip -6 route show proto static"), "");
    EXPECT_NE(ns_.Output("ip link show tvtunA").find("does not exist"), std::string::npos);
  }));
}

TEST_F(TunDeviceNetns, DescriptorClosedWithoutCloseTakesTheAdapterAndRoutes) {
  ASSERT_TRUE(ns_.Run([&] {
    TunConfig c = RoutedAdapter("tvtunB");
    c.inet4_route_address = {*Prefix::Parse("203.0.113.0/24")};
    auto dev = TunDevice::Create(c);
    ASSERT_TRUE(dev.ok()) << dev.error().Text();
    ASSERT_FALSE((*dev)->Start());
    EXPECT_NE(ns_.Output("ip route show proto static").find("203.0.113.0/24 dev tvtunB"), std::string::npos);
    // As when the process dies.
    ::close((*dev)->fd());
    // Nothing has called Close at this point, so it is the kernel that dropped the route together
    // with the link.
    EXPECT_EQ(ns_.Output("ip route show proto static"), "");
    EXPECT_NE(ns_.Output("ip link show tvtunB").find("does not exist"), std::string::npos);
  }));
}

TEST_F(TunDeviceNetns, FailedStartLeavesNoRoutes) {
  ASSERT_TRUE(ns_.Run([&] {
    // A route the start will collide with, after one it can install.
    ASSERT_TRUE(ns_.In("ip link add tvblk type veth peer name tvblkp"));
    ASSERT_TRUE(ns_.In("ip link set tvblk up"));
    TunConfig c = RoutedAdapter("tvtunC");
    c.inet4_route_address = {*Prefix::Parse("203.0.113.0/25"), *Prefix::Parse("203.0.113.128/25")};
    auto dev = TunDevice::Create(c);
    ASSERT_TRUE(dev.ok()) << dev.error().Text();
    // The blocking route goes in between Create and Start, because Start is the step that installs
    // routes and has to meet it.
    ASSERT_TRUE(ns_.In("ip route add 203.0.113.128/25 dev tvblk proto static"));
    Error err = (*dev)->Start();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("route 203.0.113.128/25"), std::string::npos) << err.Text();
    // Both views must agree after the rollback: the device's own list and the kernel's table.
    EXPECT_TRUE((*dev)->routes().empty());
    EXPECT_EQ(ns_.Output("ip route show dev tvtunC proto static"), "");
  }));
}

// Sends one datagram out of the namespace's other link; 0 or the errno.
int SendBy(const char* ifname, const char* to, uint32_t mark) {
  // Binding to the device forces the datagram out of that link whatever the routing table prefers,
  // which is how a test tries to get round the adapter. A firewall drop on output shows up as
  // EPERM from sendto.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname, static_cast<socklen_t>(strlen(ifname)));
  // Zero is a socket's default mark, so it needs no option.
  if (mark != 0) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9);
  inet_pton(AF_INET, to, &a.sin_addr);
  // errno is saved before the close, which could overwrite it.
  int err = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 1 ? 0 : errno;
  ::close(fd);
  return err;
}

TEST_F(TunDeviceNetns, StrictRouteKeepsRoutedRangesOffOtherLinksButTheMarkedOnes) {
  ASSERT_TRUE(ns_.Run([&] {
    if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "no nft";
    ASSERT_TRUE(ns_.Veth("tvsr"));
    ASSERT_TRUE(ns_.In("ip addr add 10.9.0.1/24 dev tvsr"));
    ASSERT_TRUE(ns_.In("ip route add 203.0.113.0/24 dev tvsr"));
    // A table a dead run left behind, and one of a live adapter (lo).
    ASSERT_TRUE(ns_.In("nft add table inet tarvo_tun_99999"));
    // The number in the name is an interface index. Loopback has index 1, so this table belongs to
    // a link that exists and must survive the sweep, while 99999 matches no link and must go.
    ASSERT_TRUE(ns_.In("nft add table inet tarvo_tun_1"));
    TunConfig c = RoutedAdapter("tvtunS");
    c.inet4_route_exclude_address = {*Prefix::Parse("192.0.2.0/24")};
    c.strict_route = true;
    c.strict_route_mark = 0x2024;
    auto dev = TunDevice::Create(c);
    ASSERT_TRUE(dev.ok()) << dev.error().Text();
    // Shows that the link can send to this address at all, so that EPERM after the start can only
    // come from the strict-routing table.
    EXPECT_EQ(SendBy("tvsr", "203.0.113.5", 0), 0) << "before the start nothing is filtered";
    ASSERT_FALSE((*dev)->Start());
    const std::string table = StrictRouteTableName((*dev)->index());
    EXPECT_EQ((*dev)->firewall_table(), table);
    std::string tables = ns_.Output("nft list tables");
    // The newline ends the name: without it, tarvo_tun_1 would also be found inside tarvo_tun_12.
    EXPECT_NE(tables.find(table + "\n"), std::string::npos) << tables;
    EXPECT_EQ(tables.find("tarvo_tun_99999"), std::string::npos) << tables;
    EXPECT_NE(tables.find("tarvo_tun_1\n"), std::string::npos) << tables;

    // Mark 0x2025 differs from the configured 0x2024 in the lowest bit alone, so it shows that the
    // mark has to match exactly.
    struct Case {
      const char* to;
      uint32_t mark;
      int want;
    } cases[] = {
        {"203.0.113.5", 0, EPERM},   // routed range leaving by another link
        {"10.9.0.7", 0, EPERM},      // that link's own subnet is routed too
        {"203.0.113.5", 0x2024, 0},  // the engine's own socket
        {"203.0.113.5", 0x2025, EPERM},
        {"192.0.2.9", 0, 0},         // excluded from the routes
        {"224.0.0.251", 0, 0},       // multicast stays on the link
        {"169.254.1.1", 0, 0},       // so does link-local
    };
    for (const auto& k : cases) {
      EXPECT_EQ(SendBy("tvsr", k.to, k.mark), k.want) << k.to << " mark " << k.mark;
    }
    EXPECT_EQ(SendBy("tvtunS", "203.0.113.5", 0), 0) << "the adapter itself";
    EXPECT_EQ(SendBy("lo", "198.18.42.1", 0), 0);

    EXPECT_FALSE((*dev)->Close());
    EXPECT_EQ(ns_.Output("nft list tables").find(table), std::string::npos);
    // The same datagram that got EPERM passes again, so Close has lifted the filter as well as
    // removed the name from the list.
    EXPECT_EQ(SendBy("tvsr", "203.0.113.5", 0), 0);
  }));
}

TEST_F(TunDeviceNetns, StrictRouteTableOfAKilledRunIsSweptByTheNext) {
  ASSERT_TRUE(ns_.Run([&] {
    if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "no nft";
    TunConfig c = RoutedAdapter("tvtunK");
    c.inet4_route_address = {*Prefix::Parse("203.0.113.0/24")};
    c.strict_route = true;
    // A run that dies without closing: the adapter goes with the process,
    // its table stays.
    pid_t pid = ::fork();
    // The child leaves by _exit, which runs no destructors, so its TunDevice never gets to close.
    // The exit status is 0 only if the start worked and a firewall table was recorded.
    if (pid == 0) {
      auto dead = TunDevice::Create(c);
      if (!dead.ok() || (*dead)->Start()) ::_exit(1);
      ::_exit((*dead)->firewall_table().empty() ? 1 : 0);
    }
    int status = 0;
    // Waiting for the child also ensures that its descriptor, and the adapter with it, is gone
    // before the next run looks for stale tables.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string listed = ns_.Output("nft list tables");
    auto at = listed.find("tarvo_tun_");
    ASSERT_NE(at, std::string::npos) << listed;
    // Cuts the bare name out of the listing, from tarvo_tun_ up to the end of its line.
    const std::string stale = listed.substr(at, listed.find('\n', at) - at);
    auto next = TunDevice::Create(c);
    ASSERT_TRUE(next.ok()) << next.error().Text();
    ASSERT_FALSE((*next)->Start());
    std::string tables = ns_.Output("nft list tables");
    // This relies on the new adapter getting another index than the dead one; with the same index
    // both tables would share a name and the check would fail.
    EXPECT_EQ(tables.find(stale + "\n"), std::string::npos) << tables;
    EXPECT_NE(tables.find((*next)->firewall_table()), std::string::npos) << tables;
    EXPECT_FALSE((*next)->Close());
    EXPECT_EQ(ns_.Output("nft list tables"), "");
  }));
}

// What the system's own TCP hands the adapter, with and without offloads: a
// SYN is small enough to go out whole either way, and with the checksum
// offload it comes after the header that says its checksum is left unfilled.
TEST_F(TunDeviceNetns, OffloadsPutAHeaderBeforeEachPacketAndLeaveChecksumsUnfilled) {
  struct Case {
    const char* name;
    bool offload;
  };
  for (const Case& c : {Case{"tvtunP", false}, Case{"tvtunO", true}}) {
    ASSERT_TRUE(ns_.Run([&] {
      TunConfig config = RoutedAdapter(c.name);
      config.offload = c.offload;
      auto dev = TunDevice::Create(config);
      ASSERT_TRUE(dev.ok()) << dev.error().Text();
      ASSERT_FALSE((*dev)->Start());
      // The header takes 10 bytes with offloads and is absent without them.
      EXPECT_EQ((*dev)->vnet_header(), c.offload ? sizeof(TunPacketHeader) : 0u) << c.name;
      // Every kernel this runs on has had both since 2.6.
      EXPECT_EQ((*dev)->offloads(), c.offload) << c.name;

      // Non-blocking, so connect returns at once although nobody will answer; its result is not
      // needed, only the SYN it sends.
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ASSERT_GE(s, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(80);
      inet_pton(AF_INET, "198.18.42.2", &to.sin_addr);
      ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      uint8_t buf[2048];
      ssize_t n = -1;
      // The device's descriptor does not block: the SYN is there or soon.
      for (int i = 0; i < 200; ++i) {
        // Up to 200 tries with 10 ms between them, so about two seconds before the test gives up.
        n = ::read((*dev)->fd(), buf, sizeof(buf));
        // The system's own link-local chatter (IPv6 router solicitations)
        // is not what this looks for.
        size_t at = (*dev)->vnet_header();
        // 0x45 is IPv4 with a 20-byte header, and byte 9 of that header is the protocol. With
        // offloads the packet starts at 10, so these are buf[10] and buf[19]. More than 40 bytes
        // are expected because a SYN carries TCP options after the two 20-byte headers.
        if (n > ssize_t(at + 40) && buf[at] == 0x45 && buf[at + 9] == IPPROTO_TCP) break;
        // Forgets a packet that did not match, so that one read on the last try is not taken for
        // the SYN.
        n = -1;
        ::usleep(10000);
      }
      ::close(s);
      ASSERT_GT(n, 0) << c.name << ": no SYN read";
      // Leaves the lambda only; the loop goes on to the case with offloads.
      if (!c.offload) return;
      TunPacketHeader h;
      std::memcpy(&h, buf, sizeof(h));
      // Masked, because other flag bits may be set beside this one.
      EXPECT_EQ(h.flags & TunPacketHeader::kNeedsChecksum, TunPacketHeader::kNeedsChecksum);
      EXPECT_EQ(h.gso_type, TunPacketHeader::kGsoNone);
      EXPECT_EQ(h.checksum_start, 20);   // after the IPv4 header
      EXPECT_EQ(h.checksum_offset, 16);  // TCP's checksum field
    }));
  }
}

TEST_F(TunDeviceNetns, NamesTooLongAndDefaults) {
  ASSERT_TRUE(ns_.Run([&] {
    TunConfig c;
    // 16 bytes, one too many: Linux keeps interface names in 16 bytes including the final zero.
    c.name = "a-name-of-16-byt";
    auto dev = TunDevice::Create(c);
    ASSERT_FALSE(dev.ok());
    EXPECT_EQ(dev.error().Text(), "interface name too long: a-name-of-16-byt (at most 15 bytes)");

    EXPECT_EQ(DefaultTunName(), "tun0");
    ASSERT_TRUE(ns_.In("ip tuntap add dev tun0 mode tun"));
    ASSERT_TRUE(ns_.In("ip tuntap add dev tun3 mode tun"));
    // tunnel7 starts with tun but does not go on with a plain number, so it must not count. The
    // highest that does is tun3, which gives tun4; the free tun1 and tun2 are not filled in.
    ASSERT_TRUE(ns_.In("ip tuntap add dev tunnel7 mode tun"));
    EXPECT_EQ(DefaultTunName(), "tun4");
  }));
}

}  // namespace
}  // namespace tarvo::platform
