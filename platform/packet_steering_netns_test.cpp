/*
 * Checks that clearing connection marks shows up in the kernel's connection tracking table. Each
 * test adds iptables rules that mark connections by destination port, sends one UDP datagram per
 * connection over loopback, clears marks and reads the table back as text. Sending, clearing and
 * reading run inside ns.Run, on the thread that joined the fixture's namespace, because they must
 * all see the same table. The rules go in first, since a connection gets its mark from a packet
 * that passes them.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/packet_steering.h"
#include "platform/testing/netns_fixture.h"

namespace tarvo::platform {
namespace {

// The conntrack lines of this thread's namespace that hold the given text.
std::string ConntrackLine(const std::string& needle) {
  // The path says thread-self because one thread joined the namespace, not the process: /proc/self
  // would show the main thread's table.
  std::ifstream in("/proc/thread-self/net/nf_conntrack");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) return line;
  }
  return {};
}

TEST(PacketSteering, ClearingAConnectionMark) {
  testing::NetnsFixture ns;
  if (!ns.ok()) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(ns.In("iptables-nft -t mangle -A OUTPUT -p udp --dport 9 -j CONNMARK --set-mark 0x5"));
  ASSERT_TRUE(ns.Run([] {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 1);
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    // The socket was never bound, so the kernel picked its source port at sendto. That port tells
    // this connection from others to port 9.
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    const std::string tuple = "sport=" + std::to_string(ntohs(local.sin_port)) + " dport=9";
    std::string line = ConntrackLine(tuple);
    if (line.empty()) GTEST_SKIP() << "conntrack table not readable";
    EXPECT_NE(line.find("mark=5"), std::string::npos) << line;
    auto lo = *IPAddr::Parse("127.0.0.1");
    // An Error tests true when it holds a failure, so EXPECT_FALSE means success here.
    EXPECT_FALSE(ClearConnectionMark(true, lo, ntohs(local.sin_port), lo, 9));
    line = ConntrackLine(tuple);
    EXPECT_NE(line.find("mark=0"), std::string::npos) << line;
    // A connection that is not there is no error.
    EXPECT_FALSE(ClearConnectionMark(true, lo, 1, lo, 2));
    close(fd);
  }));
}

// Connections marked by ports 9, 10 and 11; only the two marks the mask
// covers are taken off, in both families.
TEST(PacketSteering, ClearingTheMarksOfAMaskedRange) {
  testing::NetnsFixture ns;
  if (!ns.ok()) GTEST_SKIP() << "needs root and network namespaces";
  for (const char* tool : {"iptables-nft", "ip6tables-nft"}) {
    const std::string t = std::string(tool) + " -t mangle -A OUTPUT -p udp --dport ";
    ASSERT_TRUE(ns.In(t + "9 -j CONNMARK --set-mark 0x7654a002"));
    ASSERT_TRUE(ns.In(t + "10 -j CONNMARK --set-mark 0x7654a003"));
    ASSERT_TRUE(ns.In(t + "11 -j CONNMARK --set-mark 0x7654a004"));
  }
  ASSERT_TRUE(ns.Run([] {
    auto send = [](int family, uint16_t port) {
      int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_storage to{};
      socklen_t len;
      if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(*a);
      } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_loopback;
        len = sizeof(*a);
      }
      EXPECT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), len), 1);
      close(fd);
    };
    for (int family : {AF_INET, AF_INET6}) {
      for (uint16_t port : {9, 10, 11}) send(family, port);
    }
    if (ConntrackLine("dport=9 ").empty()) GTEST_SKIP() << "conntrack table not readable";
    // The mask ignores the lowest bit: 0x7654a002 and 0x7654a003 both reduce to 0x7654a002 and
    // match, while 0x7654a004 stays as it is and keeps its mark.
    EXPECT_FALSE(ClearConnectionMarks(0x7654a002, 0xfffffffe));
    // The table prints marks in decimal: 1985257476 is 0x7654a004. The trailing spaces keep a port
    // such as 9 from matching 90.
    struct Case {
      const char* family;
      const char* port;
      const char* mark;
    } cases[] = {
        {"ipv4", "dport=9 ", "mark=0 "},           {"ipv4", "dport=10 ", "mark=0 "},
        {"ipv4", "dport=11 ", "mark=1985257476 "}, {"ipv6", "dport=9 ", "mark=0 "},
        {"ipv6", "dport=10 ", "mark=0 "},          {"ipv6", "dport=11 ", "mark=1985257476 "},
    };
    std::ifstream in("/proc/thread-self/net/nf_conntrack");
    const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& c : cases) {
      std::string line;
      // Both families use the same ports, so each hit is widened to its whole line and kept if
      // that line starts with the family. On the table's first line rfind gives npos, and adding 1
      // wraps it to 0, the start.
      for (size_t pos = 0; (pos = table.find(c.port, pos)) != std::string::npos; ++pos) {
        size_t start = table.rfind('\n', pos) + 1;
        std::string candidate = table.substr(start, table.find('\n', pos) - start);
        if (candidate.rfind(c.family, 0) == 0) line = candidate;
      }
      EXPECT_NE(line.find(c.mark), std::string::npos) << c.family << " " << c.port << line;
    }
    // Nothing marked: nothing to do, and no error.
    EXPECT_FALSE(ClearConnectionMarks(0x7654a002, 0xfffffffe));
  }));
}

}  // namespace
}  // namespace tarvo::platform
