// Two minutes and more of pings between our device and wireguard-go: the
// session we began is renewed once it is two minutes old, and no echo is
// lost on the way from the old session to the new one.

#include <gtest/gtest.h>

#include "wireguard/testing/go_peer.h"

namespace tarvo::wireguard {
namespace {

using namespace peers;  // NOLINT: the test support of this folder

TEST(WireguardGoSlow, OurSessionIsRenewedAfterTwoMinutes) {
  NetnsFixture ns;
  ASSERT_TRUE(ns.ok());
  OurSide ours(ns);
  WireguardGo peer(ns, ours.public_key(), ours.port(), "");
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(ours.Configure(peer.public_key(), "").ok());
  const IPAddr src = *IPAddr::Parse("10.77.0.1");
  const IPAddr dst = *IPAddr::Parse("10.77.0.2");
  auto echo = [&](uint16_t seq) {
    ours.device().SendPacket(Echo(src, dst, false, 0x5151, seq), Clock::now());
    return ours.Drive([&](const std::vector<uint8_t>& p) {
      auto e = ParseEcho(p);
      return e && e->reply && e->seq == seq;
    });
  };
  ASSERT_TRUE(echo(0));
  auto first = ours.device().FindPeer(peer.public_key())->last_handshake();
  ASSERT_TRUE(first.has_value());
  const auto start = Clock::now();
  uint16_t seq = 1;
  int lost = 0;
  while (Clock::now() - start < std::chrono::seconds(130)) {
    lost += !echo(seq++);
    // Between echoes the device keeps running (keep-alives, timers).
    ours.Drive([](const std::vector<uint8_t>&) { return false; }, std::chrono::seconds(2));
  }
  EXPECT_EQ(lost, 0);
  auto last = ours.device().FindPeer(peer.public_key())->last_handshake();
  ASSERT_TRUE(last.has_value());
  EXPECT_GE(*last - *first, std::chrono::seconds(120));
  EXPECT_EQ(ours.device().drops().bad_packet, 0u);
}

}  // namespace
}  // namespace tarvo::wireguard
