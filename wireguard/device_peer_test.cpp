// Our device against Debian's wireguard-go, which runs on a TUN device in a
// namespace of the test's own and is set up with wg(8). Our side is a UDP
// socket on that namespace's loopback driven by the test.

#include <gtest/gtest.h>

#include "wireguard/testing/go_peer.h"

namespace tarvo::wireguard {
namespace {

using namespace peers;  // NOLINT: the test support of this folder

TEST(WireguardGo, WeInitiateAndPingBothFamilies) {
  struct Case {
    const char* name;
    bool psk;
  } cases[] = {{"no pre-shared key", false}, {"pre-shared key", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetnsFixture ns;
    ASSERT_TRUE(ns.ok());
    OurSide ours(ns);
    ASSERT_NE(ours.port(), 0);
    Key psk = GeneratePrivateKey();
    WireguardGo peer(ns, ours.public_key(), ours.port(), c.psk ? Base64(psk) : "");
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(ours.Configure(peer.public_key(), c.psk ? HexKey(psk) : "").ok());

    for (const char* pair : {"10.77.0.1 10.77.0.2", "fd77::1 fd77::2"}) {
      std::string s(pair);
      IPAddr src = *IPAddr::Parse(s.substr(0, s.find(' ')));
      IPAddr dst = *IPAddr::Parse(s.substr(s.find(' ') + 1));
      ours.device().SendPacket(Echo(src, dst, false, 0x4242, 7), Clock::now());
      EXPECT_TRUE(ours.Drive([&](const std::vector<uint8_t>& p) {
        auto e = ParseEcho(p);
        return e && e->reply && e->id == 0x4242 && e->seq == 7 && e->src == dst && e->dst == src;
      })) << pair;
    }
    EXPECT_NE(peer.Show("latest-handshakes").substr(0, 2), "0\n");
    auto transfer = peer.Show("transfer");
    EXPECT_NE(transfer.find('\t'), std::string::npos) << transfer;
    EXPECT_NE(transfer.substr(0, 2), "0\t") << transfer;  // received from us
  }
}

TEST(WireguardGo, TheyInitiateAndWeAnswerTheirPing) {
  NetnsFixture ns;
  ASSERT_TRUE(ns.ok());
  OurSide ours(ns);
  WireguardGo peer(ns, ours.public_key(), ours.port(), "");
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(ours.Configure(peer.public_key(), "").ok());
  tarvo::testing::TempDir dir;
  tarvo::testing::PeerProcess ping(
      {"ip", "netns", "exec", ns.name(), "ping", "-c", "3", "-i", "0.2", "-W", "5", "10.77.0.1"},
      dir.path / "ping.log");
  int answered = 0;
  ours.Drive([&](const std::vector<uint8_t>& p) {
    auto e = ParseEcho(p);
    if (!e || e->reply) return false;
    ours.device().SendPacket(Echo(e->dst, e->src, true, e->id, e->seq), Clock::now());
    return ++answered == 3;
  });
  EXPECT_EQ(answered, 3);
  // Let the last answer out and ping see it.
  ours.Drive([](const std::vector<uint8_t>&) { return false; }, std::chrono::milliseconds(300));
  int status = -1;
  for (int i = 0; i < 100 && (status = ping.Poll()) < 0; ++i) usleep(50000);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ours.device().drops().bad_packet + ours.device().drops().bad_handshake, 0u);
}

TEST(WireguardGo, DropsMessagesWithReservedBytes) {
  NetnsFixture ns;
  ASSERT_TRUE(ns.ok());
  OurSide ours(ns);
  ours.reserved = {1, 2, 3};
  WireguardGo peer(ns, ours.public_key(), ours.port(), "");
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(ours.Configure(peer.public_key(), "").ok());
  const IPAddr src = *IPAddr::Parse("10.77.0.1");
  const IPAddr dst = *IPAddr::Parse("10.77.0.2");
  ours.device().SendPacket(Echo(src, dst, false, 1, 1), Clock::now());
  // Three seconds without an answer: the initiation was not taken.
  EXPECT_FALSE(ours.Drive([](const std::vector<uint8_t>&) { return true; }, std::chrono::seconds(3)));
  EXPECT_EQ(peer.Show("latest-handshakes"), "0\n");
}

TEST(WireguardGo, PersistentKeepaliveWhileIdle) {
  NetnsFixture ns;
  ASSERT_TRUE(ns.ok());
  OurSide ours(ns);
  WireguardGo peer(ns, ours.public_key(), ours.port(), "");
  ASSERT_TRUE(peer.ok());
  // With a persistent keep-alive the device makes its session as it comes up.
  ASSERT_TRUE(ours.Configure(peer.public_key(), "", 1).ok());
  ours.Drive([](const std::vector<uint8_t>&) { return false; }, std::chrono::milliseconds(3500));
  EXPECT_NE(peer.Show("latest-handshakes"), "0\n");
  // One a second of idle time, after the one that confirmed the session.
  EXPECT_GE(ours.keepalives_sent, 3);
  EXPECT_LE(ours.keepalives_sent, 5);
}

TEST(WireguardGo, WeFollowThePeerToANewPort) {
  NetnsFixture ns;
  ASSERT_TRUE(ns.ok());
  OurSide ours(ns);
  WireguardGo peer(ns, ours.public_key(), ours.port(), "");
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(ours.Configure(peer.public_key(), "").ok());
  const IPAddr src = *IPAddr::Parse("10.77.0.1");
  const IPAddr dst = *IPAddr::Parse("10.77.0.2");
  ours.device().SendPacket(Echo(src, dst, false, 7, 1), Clock::now());
  ASSERT_TRUE(ours.Drive([](const std::vector<uint8_t>& p) {
    auto e = ParseEcho(p);
    return e && e->reply;
  }));
  // The peer moves; its next message, authenticated, tells us where to.
  ASSERT_TRUE(ns.In("wg set " + peer.name() + " listen-port 51830"));
  tarvo::testing::TempDir dir;
  tarvo::testing::PeerProcess ping(
      {"ip", "netns", "exec", ns.name(), "ping", "-c", "1", "-W", "5", "10.77.0.1"}, dir.path / "ping.log");
  ASSERT_TRUE(ours.Drive([&](const std::vector<uint8_t>& p) {
    auto e = ParseEcho(p);
    if (!e || e->reply) return false;
    ours.device().SendPacket(Echo(e->dst, e->src, true, e->id, e->seq), Clock::now());
    return true;
  }));
  ours.Drive([](const std::vector<uint8_t>&) { return false; }, std::chrono::milliseconds(300));
  int status = -1;
  for (int i = 0; i < 100 && (status = ping.Poll()) < 0; ++i) usleep(50000);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ours.device().FindPeer(peer.public_key())->endpoint()->port, 51830);
}

}  // namespace
}  // namespace tarvo::wireguard
