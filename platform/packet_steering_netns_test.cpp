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
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    const std::string tuple = "sport=" + std::to_string(ntohs(local.sin_port)) + " dport=9";
    std::string line = ConntrackLine(tuple);
    if (line.empty()) GTEST_SKIP() << "conntrack table not readable";
    EXPECT_NE(line.find("mark=5"), std::string::npos) << line;
    auto lo = *IPAddr::Parse("127.0.0.1");
    EXPECT_FALSE(ClearConnectionMark(true, lo, ntohs(local.sin_port), lo, 9));
    line = ConntrackLine(tuple);
    EXPECT_NE(line.find("mark=0"), std::string::npos) << line;
    // A connection that is not there is no error.
    EXPECT_FALSE(ClearConnectionMark(true, lo, 1, lo, 2));
    close(fd);
  }));
}

}  // namespace
}  // namespace tarvo::platform
