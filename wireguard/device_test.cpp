/*
 * Runs two Device objects against each other in one thread, over a simulated network and clock. A
 * test hands plaintext to one side with SendPacket, lets Pump carry the resulting datagrams across
 * until both queues are empty, and drains the decrypted packets with Received. Time moves only
 * through Advance, which fires both devices' timers and then pumps, so waits of minutes cost
 * nothing. What crossed the network is kept in a log, and most expectations count its entries by
 * sender and size, as message kinds differ in length.
 */
#include "wireguard/device.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tarvo::wireguard {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Hex(const Key& k) { return HexKey(k); }

// Dereferences the parse result unchecked, so pass only well-formed literals.
UdpAddr Addr(const char* text) { return *UdpAddr::Parse(text); }

// An IPv4 or IPv6 packet with a UDP-sized payload; the device looks only at
// the version, the length and the addresses.
std::vector<uint8_t> IpPacket(const char* src, const char* dst, size_t payload, uint8_t fill = 0xab) {
  // Header bytes not set below, the IPv4 checksum among them, keep the fill value.
  IPAddr s = *IPAddr::Parse(src);
  IPAddr d = *IPAddr::Parse(dst);
  std::vector<uint8_t> p;
  if (s.Is4()) {
    p.assign(20 + payload, fill);
    p[0] = 0x45;
    p[1] = 0;
    // The IPv4 total length includes the header, high byte first: a payload of 333 gives 353,
    // stored as 0x01 0x61.
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[9] = 17;
    auto sb = s.As4();
    auto db = d.As4();
    std::copy(sb.begin(), sb.end(), p.begin() + 12);
    std::copy(db.begin(), db.end(), p.begin() + 16);
  } else {
    p.assign(40 + payload, fill);
    p[0] = 0x60;
    // The IPv6 length leaves out the 40-byte header, so the same 333 is stored as 0x01 0x4d.
    p[4] = static_cast<uint8_t>(payload >> 8);
    p[5] = static_cast<uint8_t>(payload);
    p[6] = 17;
    p[7] = 64;
    std::copy(s.As16().begin(), s.As16().end(), p.begin() + 8);
    std::copy(d.As16().begin(), d.As16().end(), p.begin() + 24);
  }
  return p;
}

// Two devices on a simulated network and clock. A is 10.0.0.1 and
// fd00::1 at 192.0.2.1:51001, B is 10.0.0.2 and fd00::2 at 192.0.2.2:51002.
struct PairConfig {
  // Two separate values, so that a test can give the sides keys that don't match.
  std::string psk_a, psk_b;  // hex, empty for none
  // When false, B's configuration names no endpoint and B has to learn one from A's handshake.
  bool b_knows_a_endpoint = false;
  int keepalive_a = 0;
};

class Pair {
 public:
  // Both devices hold a clock callback bound to this object, so a Pair must stay where it was
  // built: a copy's devices would still read the first one's clock.
  explicit Pair(PairConfig c = {})
      : a_(Device::Options{[this] { return Wall(); }, 1420}),
        b_(Device::Options{[this] { return Wall(); }, 1420}) {
    Key ka = GeneratePrivateKey();
    Key kb = GeneratePrivateKey();
    pub_a_ = PublicKey(ka);
    pub_b_ = PublicKey(kb);
    std::string conf_a = "private_key=" + Hex(ka) + "\nlisten_port=51001\npublic_key=" + Hex(pub_b_) +
                         "\nendpoint=" + addr_b_.String() +
                         (c.psk_a.empty() ? "" : "\npreshared_key=" + c.psk_a) +
                         "\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128";
    // Appended last so that it falls under the public_key line and applies to that peer.
    if (c.keepalive_a) conf_a += fmt::format("\npersistent_keepalive_interval={}", c.keepalive_a);
    std::string conf_b = "private_key=" + Hex(kb) + "\npublic_key=" + Hex(pub_a_) +
                         (c.b_knows_a_endpoint ? "\nendpoint=" + addr_a_.String() : "") +
                         (c.psk_b.empty() ? "" : "\npreshared_key=" + c.psk_b) +
                         "\nallowed_ip=10.0.0.1/32\nallowed_ip=fd00::1/128";
    EXPECT_TRUE(a_.IpcSet(conf_a, now_).ok());
    EXPECT_TRUE(b_.IpcSet(conf_b, now_).ok());
    // With a persistent keep-alive this already queues an initiation, which stays in A until the
    // test pumps.
    a_.Up(now_);
    b_.Up(now_);
  }

  Device& a() { return a_; }
  Device& b() { return b_; }
  const Peer& a_peer() { return *a_.FindPeer(pub_b_); }  // A's view of B
  const Peer& b_peer() { return *b_.FindPeer(pub_a_); }  // B's view of A
  TimePoint now() const { return now_; }
  // Mutable on purpose: Deliver uses this address both as the source of A's datagrams and as the
  // one place where A can be reached, so assigning to it moves A.
  UdpAddr& addr_a() { return addr_a_; }

  // What goes over the wire, by sender; the filter may drop (false) or
  // change a datagram.
  std::function<bool(char from, Device::Datagram&)> filter;
  std::vector<std::pair<char, std::vector<uint8_t>>> wire;

  // Ends after a round in which neither side had output, since a delivery can cause an answer. For
  // a first packet, round one carries the initiation and the response, round two the waiting
  // packet, and round three finds nothing. The clock stands still throughout.
  void Pump() {
    for (bool moved = true; moved;) {
      moved = false;
      Device::Datagram d;
      while (a_.PollDatagram(&d)) {
        moved = true;
        Deliver('a', d);
      }
      while (b_.PollDatagram(&d)) {
        moved = true;
        Deliver('b', d);
      }
    }
  }

  // The last step is cut to end exactly on time: 250 ms in steps of 100 runs at 100, 200 and 250.
  // A timer can fire up to one step late, so expectations need that much slack.
  void Advance(Clock::duration d, Clock::duration step = milliseconds(100)) {
    for (auto end = now_ + d; now_ < end;) {
      now_ = std::min(end, now_ + step);
      a_.OnTimer(now_);
      b_.OnTimer(now_);
      Pump();
    }
  }

  // Empties the queue, so a second call returns just what arrived in between.
  std::vector<std::vector<uint8_t>> Received(Device& d) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> p;
    while (d.PollPacket(&p)) out.push_back(p);
    return out;
  }

  // Counts from the start of the test. Datagrams the filter dropped are not included, while those
  // sent to an address nobody holds are.
  size_t Count(char from, size_t size) const {
    size_t n = 0;
    for (const auto& [f, data] : wire) n += f == from && data.size() == size;
    return n;
  }

 private:
  void Deliver(char from, Device::Datagram& d) {
    if (filter && !filter(from, d)) return;
    // Logged after the filter and before delivery, so the entry holds the bytes as they travelled,
    // whatever the receiver does to its buffer.
    wire.emplace_back(from, d.data);
    // A datagram whose destination is no longer the other side's address is lost here, as after a
    // real move.
    if (from == 'a' && d.to == addr_b_) b_.ReceiveDatagram(d.data, addr_a_, now_);
    if (from == 'b' && d.to == addr_a_) a_.ReceiveDatagram(d.data, addr_b_, now_);
  }

  // Wall time follows the simulated clock, so an initiation made after Advance carries a later
  // timestamp than the one before it.
  std::chrono::system_clock::time_point Wall() const {
    return wall0_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - TimePoint());
  }

  TimePoint now_ = TimePoint() + std::chrono::hours(1);
  std::chrono::system_clock::time_point wall0_ = std::chrono::system_clock::now();
  UdpAddr addr_a_ = Addr("192.0.2.1:51001");
  UdpAddr addr_b_ = Addr("192.0.2.2:51002");
  Key pub_a_{};
  Key pub_b_{};
  // The devices are declared after now_ and wall0_ because their clock callback reads both, and
  // members are initialised in order of declaration.
  Device a_;
  Device b_;
};

TEST(Device, HandshakeAndPacketsBothWays) {
  const std::string psk = Hex(GeneratePrivateKey());
  struct Case {
    const char* name;
    std::string psk;
    const char *a, *b;
  } cases[] = {
      {"ipv4", "", "10.0.0.1", "10.0.0.2"},
      {"ipv6", "", "fd00::1", "fd00::2"},
      {"pre-shared key", psk, "10.0.0.1", "10.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair net({c.psk, c.psk});
    // With the IPv4 header this is 353 bytes, which is no multiple of 16, so the transport message
    // carries it padded to 368.
    auto out = IpPacket(c.a, c.b, 333);
    net.a().SendPacket(out, net.now());
    net.Pump();
    auto got = net.Received(net.b());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], out);  // padding removed
    EXPECT_EQ(net.Count('a', kInitiationSize), 1u);
    EXPECT_EQ(net.Count('b', kResponseSize), 1u);
    EXPECT_EQ(net.Count('a', kTransportMinSize), 0u);  // the waiting packet confirmed the session

    // B learnt A's endpoint from the handshake.
    auto back = IpPacket(c.b, c.a, 1);
    net.b().SendPacket(back, net.now());
    net.Pump();
    got = net.Received(net.a());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], back);
    // Still one: B's answer used the session A had opened.
    EXPECT_EQ(net.Count('a', kInitiationSize), 1u);
    EXPECT_TRUE(net.a_peer().last_handshake().has_value());
    EXPECT_TRUE(net.b_peer().last_handshake().has_value());
    EXPECT_GT(net.a_peer().tx_bytes(), 0u);
    // A counts its initiation as sent, but B does not count it as received, so the totals differ
    // by exactly that message.
    EXPECT_EQ(net.a_peer().tx_bytes(), net.b_peer().rx_bytes() + kInitiationSize);
  }
}

TEST(Device, DifferentPresharedKeysMakeNoSession) {
  Pair net({Hex(GeneratePrivateKey()), Hex(GeneratePrivateKey())});
  net.a().SendPacket(IpPacket("10.0.0.1", "10.0.0.2", 10), net.now());
  net.Pump();
  // B still answers, because the pre-shared key enters the handshake only with the response; it is
  // A that fails to open it.
  EXPECT_EQ(net.Count('b', kResponseSize), 1u);
  EXPECT_EQ(net.a().drops().bad_handshake, 1u);
  EXPECT_FALSE(net.a_peer().has_session());
  EXPECT_TRUE(net.Received(net.b()).empty());
}

TEST(Device, DecryptedPacketFromOutsideThePeersAllowedIpsIsDropped) {
  Pair net;
  net.a().SendPacket(IpPacket("10.0.0.99", "10.0.0.2", 10), net.now());
  net.Pump();
  EXPECT_TRUE(net.Received(net.b()).empty());
  EXPECT_EQ(net.b().drops().bad_source, 1u);
  net.a().SendPacket(IpPacket("10.0.0.1", "10.0.0.3", 10), net.now());
  EXPECT_EQ(net.a().drops().no_route, 1u);
}

TEST(Device, ReplayedAndAlteredTransportMessagesAreDropped) {
  Pair net;
  net.a().SendPacket(IpPacket("10.0.0.1", "10.0.0.2", 10), net.now());
  net.Pump();
  ASSERT_EQ(net.Received(net.b()).size(), 1u);
  std::vector<uint8_t> data;
  // The initiation is also longer than the minimum, so this relies on keeping the last match,
  // which is the data message.
  for (const auto& [from, d] : net.wire) {
    if (from == 'a' && d.size() > kTransportMinSize) data = d;
  }
  ASSERT_FALSE(data.empty());
  auto again = data;
  net.b().ReceiveDatagram(again, net.addr_a(), net.now());
  auto flipped = data;
  // The last byte belongs to the authentication tag.
  flipped.back() ^= 1;
  net.b().ReceiveDatagram(flipped, net.addr_a(), net.now());
  EXPECT_TRUE(net.Received(net.b()).empty());
  EXPECT_EQ(net.b().drops().bad_packet, 2u);
}

TEST(Device, GarbageIsCountedAndNeverAnswered) {
  Pair net;
  // Polls the initiation out of A without delivering it, so B has no session and has seen no
  // handshake when the cases run.
  auto take_initiation = [](Pair& p) {
    p.a().SendPacket(IpPacket("10.0.0.1", "10.0.0.2", 1), p.now());
    Device::Datagram d;
    EXPECT_TRUE(p.a().PollDatagram(&d));
    return d.data;
  };
  auto initiation = take_initiation(net);
  Pair other;
  auto foreign = take_initiation(other);
  // Changes one byte of a genuine initiation. Offset 1 is in the reserved bytes after the type;
  // 120 is inside mac1, which covers bytes 116 to 131.
  auto with = [&](size_t at, uint8_t x) {
    auto m = initiation;
    m[at] ^= x;
    return m;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    uint64_t DropCounters::*counter;
  } cases[] = {
      {"empty", {}, &DropCounters::malformed},
      {"three bytes", {1, 0, 0}, &DropCounters::malformed},
      {"unknown type", std::vector<uint8_t>(148, 9), &DropCounters::malformed},
      {"short initiation", std::vector<uint8_t>(initiation.begin(), initiation.end() - 1),
       &DropCounters::malformed},
      {"reserved byte set", with(1, 1), &DropCounters::malformed},
      {"wrong mac1", with(120, 1), &DropCounters::bad_mac},
      {"initiation for another key", foreign, &DropCounters::bad_mac},
      {"response without macs",
       [] {
         std::vector<uint8_t> m(kResponseSize, 0);
         m[0] = 2;
         return m;
       }(),
       &DropCounters::bad_mac},
      {"transport to no session",
       [] {
         std::vector<uint8_t> m(64, 0);
         m[0] = 4;
         // The receiver index is little-endian in bytes 4 to 7, so this asks for session 7.
         m[4] = 7;
         return m;
       }(),
       &DropCounters::unknown_index},
      {"short transport",
       [] {
         // One byte short of the smallest transport message: a 16-byte header and a 16-byte tag.
         std::vector<uint8_t> m(31, 0);
         m[0] = 4;
         return m;
       }(),
       &DropCounters::malformed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share a counter, so the growth is compared and not the total.
    uint64_t before = net.b().drops().*c.counter;
    net.b().ReceiveDatagram(c.msg, net.addr_a(), net.now());
    EXPECT_EQ(net.b().drops().*c.counter, before + 1);
    Device::Datagram d;
    // Nothing is queued in reply, not even a cookie.
    EXPECT_FALSE(net.b().PollDatagram(&d));
  }
}

TEST(Device, UnderLoadTheInitiatorIsAskedForACookieFirst) {
  Pair net;
  net.b().SetUnderLoad(true);
  net.a().SendPacket(IpPacket("10.0.0.1", "10.0.0.2", 10), net.now());
  net.Pump();
  // The first initiation has a valid mac1 but no mac2, so B sends a cookie in place of a response
  // and makes no session.
  EXPECT_EQ(net.Count('b', kCookieReplySize), 1u);
  EXPECT_EQ(net.b().drops().cookie_replies, 1u);
  EXPECT_FALSE(net.a_peer().has_session());
  // The retry carries mac2 made with the cookie and is answered.
  net.Advance(seconds(6));
  EXPECT_EQ(net.Count('b', kCookieReplySize), 1u);
  EXPECT_EQ(net.Count('b', kResponseSize), 1u);
  EXPECT_TRUE(net.a_peer().has_session());
  net.a().SendPacket(IpPacket("10.0.0.1", "10.0.0.2", 10), net.now());
  net.Pump();
  // The packet that waited through the cookie went out with the session,
  // followed by this one.
  EXPECT_EQ(net.Received(net.b()).size(), 2u);
}

TEST(Device, RetriesEveryFiveSecondsAndGivesUpAfterNinety) {
  Pair net;
  // A's initiations still reach B; only the answers are lost.
  net.filter = [](char from, Device::Datagram&) { return from != 'b'; };
  net.a().SendPacket(IpPacket("10.0.0.1", "10.0.0.2", 10), net.now());
  net.Pump();
  net.Advance(seconds(30));
  // The first goes out at 0 s. Five retries fit even with full jitter, as 5 times 5.4 s is 27 s,
  // and without jitter a sixth lands at 30 s.
  size_t after30 = net.Count('a', kInitiationSize);
  EXPECT_GE(after30, 6u);  // 5 s plus up to a third of a second of jitter each
  EXPECT_LE(after30, 7u);
  net.Advance(seconds(120));
  // The first initiation and 90 / 5 = 18 retries. The 150 s that have passed leave room for the
  // jitter and show that none follow.
  EXPECT_EQ(net.Count('a', kInitiationSize), 19u);
}

TEST(Device, KeepaliveAfterReceivingAndPersistentKeepalive) {
  Pair net({.keepalive_a = 25});
  // Up with a persistent keep-alive starts a handshake at once.
  net.Pump();
  EXPECT_EQ(net.Count('a', kInitiationSize), 1u);
  EXPECT_TRUE(net.b_peer().has_session());
  // The baseline leaves out keep-alives sent around the handshake. The next ones are due at about
  // 25 s and 50 s, and the checks come at 26 s and 51 s.
  size_t a_keepalives = net.Count('a', kTransportMinSize);
  net.Advance(seconds(26));
  EXPECT_EQ(net.Count('a', kTransportMinSize), a_keepalives + 1);
  net.Advance(seconds(25));
  EXPECT_EQ(net.Count('a', kTransportMinSize), a_keepalives + 2);

  // B received data and has nothing to say: it answers with a keep-alive
  // after ten seconds.
  size_t b_keepalives = net.Count('b', kTransportMinSize);
  net.a().SendPacket(IpPacket("10.0.0.1", "10.0.0.2", 10), net.now());
  net.Pump();
  net.Advance(seconds(9));
  EXPECT_EQ(net.Count('b', kTransportMinSize), b_keepalives);
  net.Advance(seconds(2));
  EXPECT_EQ(net.Count('b', kTransportMinSize), b_keepalives + 1);
}

TEST(Device, InitiatorRekeysAfterTwoMinutes) {
  Pair net;
  net.a().SendPacket(IpPacket("10.0.0.1", "10.0.0.2", 10), net.now());
  net.Pump();
  ASSERT_EQ(net.Received(net.b()).size(), 1u);
  net.Advance(seconds(121), seconds(1));
  // Age alone starts no handshake; it takes a packet sent on the old session, as below.
  EXPECT_EQ(net.Count('a', kInitiationSize), 1u);
  net.a().SendPacket(IpPacket("10.0.0.1", "10.0.0.2", 10), net.now());
  net.Pump();
  EXPECT_EQ(net.Count('a', kInitiationSize), 2u);
  // Sent on the old session, which still holds while the new one starts.
  EXPECT_EQ(net.Received(net.b()).size(), 1u);
  // The first session is now 181 s old and the second 60 s, so the next packet can only arrive
  // over the second.
  net.Advance(seconds(60), seconds(1));
  net.a().SendPacket(IpPacket("10.0.0.1", "10.0.0.2", 10), net.now());
  net.Pump();
  EXPECT_EQ(net.Received(net.b()).size(), 1u);  // past the old session's end
}

TEST(Device, SilentPeerAfterDataGetsANewHandshake) {
  Pair net;
  net.a().SendPacket(IpPacket("10.0.0.1", "10.0.0.2", 10), net.now());
  net.Pump();
  bool b_alive = true;
  // Holds b_alive by reference, so B falls silent when the variable changes, after the session is
  // made.
  net.filter = [&](char from, Device::Datagram&) { return from != 'b' || b_alive; };
  b_alive = false;
  net.a().SendPacket(IpPacket("10.0.0.1", "10.0.0.2", 10), net.now());
  net.Pump();
  // B's keep-alive after 10 s is lost; A gives the session 15 s.
  net.Advance(seconds(14));
  // The 15 s are the 10 s B may wait before its keep-alive and 5 s of grace, so nothing new at 14
  // s and one more initiation by 16 s.
  EXPECT_EQ(net.Count('a', kInitiationSize), 1u);
  net.Advance(seconds(2));
  EXPECT_EQ(net.Count('a', kInitiationSize), 2u);
}

TEST(Device, PeerRoamsToTheSourceOfAuthenticatedMessages) {
  Pair net;
  net.a().SendPacket(IpPacket("10.0.0.1", "10.0.0.2", 10), net.now());
  net.Pump();
  ASSERT_EQ(net.b_peer().endpoint(), net.addr_a());
  // A moves to a new port; B's answers follow once A's message is authentic.
  net.addr_a() = Addr("192.0.2.1:40000");
  // A transport header with no session behind it: it must not move B's idea of where A is.
  Device::Datagram spoofed{std::vector<uint8_t>(64, 0), {}};
  spoofed.data[0] = 4;
  net.b().ReceiveDatagram(spoofed.data, Addr("198.51.100.9:1"), net.now());
  EXPECT_EQ(net.b_peer().endpoint(), Addr("192.0.2.1:51001"));
  net.a().SendPacket(IpPacket("10.0.0.1", "10.0.0.2", 10), net.now());
  net.Pump();
  EXPECT_EQ(net.b_peer().endpoint(), Addr("192.0.2.1:40000"));
  net.b().SendPacket(IpPacket("10.0.0.2", "10.0.0.1", 10), net.now());
  // Polled by hand and not pumped, to look at the destination.
  Device::Datagram d;
  ASSERT_TRUE(net.b().PollDatagram(&d));
  EXPECT_EQ(d.to, Addr("192.0.2.1:40000"));
}

TEST(Device, DownForgetsSessionsAndUpStartsAgain) {
  Pair net({.keepalive_a = 25});
  net.Pump();
  ASSERT_TRUE(net.a_peer().has_session());
  net.a().Down();
  EXPECT_FALSE(net.a_peer().has_session());
  EXPECT_FALSE(net.a().NextTimer().has_value());
  net.a().SendPacket(IpPacket("10.0.0.1", "10.0.0.2", 10), net.now());
  net.Pump();
  // The packet sent while down started no handshake.
  EXPECT_EQ(net.Count('a', kInitiationSize), 1u);
  // Moves the wall clock too. A WireGuard responder refuses an initiation whose timestamp is not
  // later than the last one it took from that peer.
  net.Advance(seconds(1));
  net.a().Up(net.now());
  net.Pump();
  // The second came a second after the first, so the five-second limit does not outlast Down and
  // Up.
  EXPECT_EQ(net.Count('a', kInitiationSize), 2u);
  EXPECT_TRUE(net.a_peer().has_session());
}

TEST(Device, PacketWaitingOutTheHandshakeRateLimitStillStartsOne) {
  Pair net;
  net.a().SendPacket(IpPacket("10.0.0.1", "10.0.0.2", 10), net.now());
  net.Pump();
  ASSERT_EQ(net.Received(net.b()).size(), 1u);
  // Setting the key again drops the sessions but not the last initiation's
  // time, so the next initiation has to wait its five seconds.
  std::string conf = net.a().IpcGet();
  // The first line of the dump is the private key, so this sets the same key again and leaves the
  // peers alone.
  ASSERT_TRUE(net.a().IpcSet(conf.substr(0, conf.find('\n')), net.now()).ok());
  ASSERT_FALSE(net.a_peer().has_session());
  net.Advance(seconds(1));
  net.a().SendPacket(IpPacket("10.0.0.1", "10.0.0.2", 10), net.now());
  net.Pump();
  // One second after the first initiation the packet has to wait; at six seconds the limit has
  // passed and it starts the handshake without being sent again.
  EXPECT_EQ(net.Count('a', kInitiationSize), 1u);
  net.Advance(seconds(5));
  EXPECT_EQ(net.Count('a', kInitiationSize), 2u);
  EXPECT_EQ(net.Received(net.b()).size(), 1u);
}

}  // namespace
}  // namespace tarvo::wireguard
