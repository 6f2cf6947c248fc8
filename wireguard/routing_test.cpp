#include <gtest/gtest.h>

#include "wireguard/allowed_ips.h"
#include "wireguard/replay.h"

namespace tarvo::wireguard {
namespace {

// The tests only compare these pointers. Numbers start at 1 because Fake(0) would be null, which
// is Lookup's answer for no match.
Peer* Fake(int n) { return reinterpret_cast<Peer*>(static_cast<uintptr_t>(n) * 16); }

Prefix P(const char* text) { return *Prefix::Parse(text); }
IPAddr A(const char* text) { return *IPAddr::Parse(text); }

TEST(AllowedIps, LongestPrefixWins) {
  AllowedIps t;
  t.Insert(P("10.0.0.0/8"), Fake(1));
  t.Insert(P("10.1.0.0/16"), Fake(2));
  t.Insert(P("10.1.2.3/32"), Fake(3));
  t.Insert(P("0.0.0.0/0"), Fake(4));
  t.Insert(P("fd00::5/64"), Fake(5));  // kept masked
  t.Insert(P("::/0"), Fake(6));
  struct Case {
    const char* ip;
    Peer* want;
  } cases[] = {
      {"10.1.2.3", Fake(3)}, {"10.1.2.4", Fake(2)},      {"10.200.0.1", Fake(1)},  {"192.0.2.1", Fake(4)},
      {"fd00::1", Fake(5)},  {"fd00:0:0:1::1", Fake(6)}, {"2001:db8::1", Fake(6)},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Lookup(A(c.ip)), c.want) << c.ip;
  // A default IPAddr matches nothing, although the table holds default routes of both families.
  EXPECT_EQ(t.Lookup(IPAddr()), nullptr);
}

TEST(AllowedIps, PrefixMovesBetweenPeersAndIsRemovedWithItsPeer) {
  AllowedIps t;
  t.Insert(P("10.0.0.0/24"), Fake(1));
  t.Insert(P("10.0.0.7/32"), Fake(1));
  // Inserting the same prefix again hands it to the new peer, while the /32 inside it stays with
  // the first.
  t.Insert(P("10.0.0.0/24"), Fake(2));
  EXPECT_EQ(t.Lookup(A("10.0.0.1")), Fake(2));
  EXPECT_EQ(t.Lookup(A("10.0.0.7")), Fake(1));
  ASSERT_EQ(t.EntriesFor(Fake(2)).size(), 1u);
  EXPECT_EQ(t.EntriesFor(Fake(2))[0].String(), "10.0.0.0/24");
  t.RemoveByPeer(Fake(1));
  EXPECT_EQ(t.Lookup(A("10.0.0.7")), Fake(2));
  EXPECT_TRUE(t.EntriesFor(Fake(1)).empty());
  t.RemoveByPeer(Fake(2));
  EXPECT_EQ(t.Lookup(A("10.0.0.7")), nullptr);
}

TEST(AllowedIps, TenThousandPrefixes) {
  AllowedIps t;
  for (int i = 0; i < 10000; ++i) {
    auto ip = IPAddr::From4({10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0});
    t.Insert(Prefix{ip, 24}, Fake(1 + i % 7));
  }
  for (int i = 0; i < 10000; i += 97) {
    auto ip = IPAddr::From4({10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 9});
    EXPECT_EQ(t.Lookup(ip), Fake(1 + i % 7));
  }
  EXPECT_EQ(t.Lookup(A("11.0.0.1")), nullptr);
}

// The jump to 5000 puts the window's edge at 5000 - 1984 = 3016, so 3015 is refused. kLimit is
// refused before the filter records it, so kLimit - 1 can still become the newest.
TEST(ReplayFilter, WindowAndLimit) {
  ReplayFilter f;
  constexpr uint64_t kLimit = 1u << 20;
  struct Step {
    uint64_t counter;
    bool accepted;
  } steps[] = {
      {0, true},
      {0, false},
      {1, true},
      {3, true},
      {2, true},
      {3, false},
      {5000, true},
      {5000 - ReplayFilter::kWindow, true},       // the oldest still inside
      {5000 - ReplayFilter::kWindow - 1, false},  // just behind the window
      {4999, true},
      {1, false},
      {kLimit, false},
      {kLimit - 1, true},
      {kLimit - 2, true},
      {kLimit - 1, false},
  };
  for (const auto& s : steps) EXPECT_EQ(f.Accept(s.counter, kLimit), s.accepted) << s.counter;
}

TEST(ReplayFilter, JumpFarAheadClearsTheRing) {
  ReplayFilter f;
  for (uint64_t c = 0; c < 3000; ++c) ASSERT_TRUE(f.Accept(c, ~0ull));
  // Far ahead: every old bit must be forgotten, or counters the new window
  // holds for the first time would read as replays.
  ASSERT_TRUE(f.Accept(100000, ~0ull));
  // Counter 99936 falls in block 1561, ring slot 25, bit 32: the very bit that 1632 set before the
  // jump.
  EXPECT_TRUE(f.Accept(100000 - 64, ~0ull));
  EXPECT_TRUE(f.Accept(100000 - 1000, ~0ull));
  EXPECT_FALSE(f.Accept(2999, ~0ull));
}

}  // namespace
}  // namespace tarvo::wireguard
