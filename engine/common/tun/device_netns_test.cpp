// The adapter's queue against bursts the system routes into it while the
// stack reads nothing: what fits, and what the system drops past it. And
// what a closed adapter still does with the numbers its descriptors had.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <array>
#include <chrono>
#include <vector>
#include <fstream>
#include <string>

#include "engine/common/tun/tun.h"
#include "platform/testing/netns_fixture.h"

namespace corvane::tun {
namespace {

using tarvo::platform::testing::NetnsFixture;

uint64_t AdapterCounter(const NetnsFixture& ns, const std::string& link, const std::string& name) {
  return std::stoull(ns.Output("cat /sys/class/net/" + link + "/" + name));
}

// The adapter of the agent's tunnel: its /30 and MTU.
Options AdapterOptions(const std::string& name) {
  Options o;
  o.name = name;
  o.mtu = 1190;
  o.inet4_address = {*Prefix::Parse("198.18.42.1/30")};
  return o;
}

// Sends `count` one-byte datagrams to the far end of the adapter's /30.
bool Burst(size_t count) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "198.18.42.2", &to.sin_addr);
  bool ok = true;
  for (size_t i = 0; i < count && ok; ++i) {
    ok = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 1;
  }
  ::close(fd);
  return ok;
}

TEST(AdapterQueueNetns, HoldsABurstFromEveryFlowAndCountsWhatOverflows) {
  NetnsFixture ns;
  if (!ns.ok()) GTEST_SKIP() << "network namespaces unavailable";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  constexpr size_t kFlows = 3000;
  const std::string link = "tvqueue0";
  ASSERT_TRUE(ns.Run([&] {
    // Only the burst goes into the queue: no IPv6 chatter as the link comes up.
    for (const char* conf : {"all", "default"}) {
      std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + conf + "/disable_ipv6") << "1";
    }
    const Options o = AdapterOptions(link);
    asio::io_context io;
    auto tun = New(o, io.get_executor());
    ASSERT_TRUE(tun) << tun.error().Text();
    ASSERT_FALSE((*tun)->Start());
    // A thousand flows' first flights (a system sender's ten segments each)
    // fit from the start, without growing it under their traffic.
    const uint64_t start = AdapterCounter(ns, link, "tx_queue_len");
    EXPECT_GE(start, 1000u * 10);
    (*tun)->ExpectFlows(1000);
    EXPECT_EQ(AdapterCounter(ns, link, "tx_queue_len"), start);

    (*tun)->ExpectFlows(kFlows);
    const uint64_t room = AdapterCounter(ns, link, "tx_queue_len");
    EXPECT_EQ(room, FlowQueuePackets(kFlows, o.mtu));
    EXPECT_GE(room, kFlows * 10);
    // Fewer flows never shrink it.
    (*tun)->ExpectFlows(10);
    EXPECT_EQ(AdapterCounter(ns, link, "tx_queue_len"), room);

    const uint64_t dropped0 = AdapterCounter(ns, link, "statistics/tx_dropped");
    ASSERT_TRUE(Burst(room));
    EXPECT_EQ(AdapterCounter(ns, link, "statistics/tx_dropped") - dropped0, 0u);
    ASSERT_TRUE(Burst(25));
    EXPECT_EQ(AdapterCounter(ns, link, "statistics/tx_dropped") - dropped0, 25u);

    // Nor do more flows shrink a queue made longer from outside than they
    // ask for.
    ASSERT_TRUE(ns.In("ip link set " + link + " txqueuelen 200000"));
    ASSERT_LT(FlowQueuePackets(kFlows * 2, o.mtu), 200000u);
    (*tun)->ExpectFlows(kFlows * 2);
    EXPECT_EQ(AdapterCounter(ns, link, "tx_queue_len"), 200000u);
    EXPECT_FALSE((*tun)->Close());
  }));
}

// A closed descriptor's number goes to the next file opened, here sockets
// standing for whatever the process opens after the adapter closed (a flow's
// socket, say): a write or read through the closed adapter must reach none.
TEST(AdapterCloseNetns, NoReadOrWriteReachesAFileThatTookADescriptorsNumber) {
  NetnsFixture ns;
  if (!ns.ok()) GTEST_SKIP() << "network namespaces unavailable";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  ASSERT_TRUE(ns.Run([&] {
    asio::io_context io;
    auto tun = New(AdapterOptions("tvclose0"), io.get_executor());
    ASSERT_TRUE(tun) << tun.error().Text();
    ASSERT_FALSE((*tun)->Start());
    ASSERT_FALSE((*tun)->Close());

    // Both of the adapter's numbers (its own and the reactor's duplicate) are
    // among the lowest free ones now.
    std::vector<std::array<int, 2>> pairs(8);
    for (auto& pair : pairs) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair.data()), 0);
    }
    const std::vector<uint8_t> packet(28, 0x45);
    EXPECT_TRUE((*tun)->WritePacket(packet));
    for (auto& pair : pairs) {
      for (int fd : pair) {
        char byte;
        EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1) << "a write reached descriptor " << fd;
      }
    }

    for (auto& pair : pairs) {
      for (int fd : pair) ASSERT_EQ(::send(fd, "x", 1, 0), 1);
    }
    std::vector<uint8_t> buf(2048);
    size_t delivered = 0;
    Error read_err;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          read_err = co_await (*tun)->ReadPackets(buf, 8, [&](std::span<uint8_t>, const Offload&) { ++delivered; });
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(read_err);
    EXPECT_EQ(delivered, 0u);
    for (auto& pair : pairs) {
      for (int fd : pair) {
        char byte;
        EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 1) << "a read took descriptor " << fd << "'s data";
        ::close(fd);
      }
    }
  }));
}

// Reads take a lone packet after a wake-up as the whole batch once traffic
// looks sparse; a burst after single packets must still come out whole, and
// so must packets that came while the reader was busy with the last one.
TEST(AdapterReadNetns, EveryPacketComesOutWhetherAloneOrInABurst) {
  NetnsFixture ns;
  if (!ns.ok()) GTEST_SKIP() << "network namespaces unavailable";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  ASSERT_TRUE(ns.Run([&] {
    for (const char* conf : {"all", "default"}) {
      std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + conf + "/disable_ipv6") << "1";
    }
    asio::io_context io;
    auto tun = New(AdapterOptions("tvread0"), io.get_executor());
    ASSERT_TRUE(tun) << tun.error().Text();
    ASSERT_FALSE((*tun)->Start());
    std::vector<uint8_t> buf(2048);
    size_t delivered = 0;
    // Sent from inside a delivery: the packets land while the batch runs.
    size_t send_on_first = 0;
    auto read = [&](size_t want) {
      const size_t goal = delivered + want;
      while (delivered < goal) {
        bool done = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              Error err = co_await (*tun)->ReadPackets(buf, 64, [&](std::span<uint8_t>, const Offload&) {
                ++delivered;
                if (send_on_first != 0) {
                  EXPECT_TRUE(Burst(send_on_first));
                  send_on_first = 0;
                }
              });
              EXPECT_FALSE(err) << err.Text();
              done = true;
            },
            asio::detached);
        io.restart();
        // A read left waiting for a packet that never comes ends the test.
        io.run_for(std::chrono::seconds(5));
        if (!done) return false;
      }
      return delivered == goal;
    };
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(Burst(1));
      ASSERT_TRUE(read(1)) << "lone packet " << i;
    }
    ASSERT_TRUE(Burst(200));
    EXPECT_TRUE(read(200)) << delivered;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(Burst(1));
      ASSERT_TRUE(read(1)) << "lone packet after the burst " << i;
    }
    ASSERT_TRUE(Burst(1));
    send_on_first = 30;
    EXPECT_TRUE(read(31)) << delivered;
    EXPECT_FALSE((*tun)->Close());
  }));
}

}  // namespace
}  // namespace corvane::tun
