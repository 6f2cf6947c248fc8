#include "wireguard/driver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tarvo::wireguard {
namespace {

// A plain loopback socket standing for the far side.
struct Far {
  Far() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval tv{5, 0};  // a guard against a hang, not a wait
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Far() { close(fd); }
  std::vector<uint8_t> Recv() {
    std::vector<uint8_t> buf(2048);
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n < 0 ? 0 : n);
    return buf;
  }
  void SendTo(uint16_t to, std::vector<uint8_t> msg) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  int fd;
  uint16_t port;
};

TEST(StdBind, ReservedBytesPlacedForRegisteredEndpointsAndClearedOnReceipt) {
  Far far, other;
  StdBind bind;
  auto port = bind.Open(0);
  ASSERT_TRUE(port.ok());
  ASSERT_NE(*port, 0);
  const UdpAddr to_far{*IPAddr::Parse("127.0.0.1"), far.port};
  const UdpAddr to_other{*IPAddr::Parse("127.0.0.1"), other.port};
  bind.SetReservedForEndpoint(to_far, {0xaa, 0xbb, 0xcc});

  struct Case {
    std::vector<uint8_t> msg;
    const UdpAddr* to;
    Far* far;
    std::vector<uint8_t> want;
  } cases[] = {
      {{4, 0, 0, 0, 9}, &to_far, &far, {4, 0xaa, 0xbb, 0xcc, 9}},
      {{4, 0, 0, 0}, &to_far, &far, {4, 0xaa, 0xbb, 0xcc}},
      {{4, 0, 0}, &to_far, &far, {4, 0, 0}},                  // three bytes or fewer: as they are
      {{4, 0, 0, 0, 9}, &to_other, &other, {4, 0, 0, 0, 9}},  // not registered
  };
  for (auto& c : cases) {
    ASSERT_TRUE(bind.Send(c.msg, *c.to).ok());
    EXPECT_EQ(c.far->Recv(), c.want);
  }

  std::vector<uint8_t> buf(64);
  UdpAddr from;
  far.SendTo(*port, {1, 7, 7, 7, 5});
  auto n = bind.Receive(buf, &from);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), (std::vector<uint8_t>{1, 0, 0, 0, 5}));
  EXPECT_EQ(from, to_far);  // the IPv4 source, not its mapped IPv6 form
  far.SendTo(*port, {1, 7, 7});
  n = bind.Receive(buf, &from);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), (std::vector<uint8_t>{1, 7, 7}));
}

TEST(StdBind, CloseEndsABlockedReceiveAndOpenStartsAgain) {
  StdBind bind;
  ASSERT_TRUE(bind.Open(0).ok());
  std::vector<uint8_t> buf(64);
  UdpAddr from;
  Result<size_t> got = size_t{0};
  std::thread reader([&] { got = bind.Receive(buf, &from); });
  bind.Close();
  reader.join();
  EXPECT_FALSE(got.ok());
  auto port = bind.Open(0);
  ASSERT_TRUE(port.ok());
  Far far;
  far.SendTo(*port, {9, 9});
  got = bind.Receive(buf, &from);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 2u);
}

}  // namespace
}  // namespace tarvo::wireguard

namespace tarvo::wireguard {
namespace {

// A tunnel in memory: what the test writes is read by the driver, what the
// driver writes is collected.
class MemoryTun : public Tun {
 public:
  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !in_.empty(); });
    if (closed_) return Error::New("closed");
    auto p = std::move(in_.front());
    in_.pop_front();
    std::copy(p.begin(), p.end(), buf.begin());
    return p.size();
  }
  Error Write(std::span<const uint8_t> packet) override {
    std::lock_guard lock(mu_);
    out_.emplace_back(packet.begin(), packet.end());
    cv_.notify_all();
    return {};
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void Inject(std::vector<uint8_t> p) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(p));
    cv_.notify_all();
  }
  // Waits (bounded, against a hang) for a packet out of the tunnel.
  std::optional<std::vector<uint8_t>> Take() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !out_.empty(); })) return std::nullopt;
    auto p = std::move(out_.front());
    out_.pop_front();
    return p;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> in_, out_;
  bool closed_ = false;
};

std::vector<uint8_t> V4Packet(uint8_t src, uint8_t dst, uint8_t fill) {
  std::vector<uint8_t> p(40, fill);
  p[0] = 0x45;
  p[2] = 0;
  p[3] = 40;
  p[12] = 10, p[13] = 0, p[14] = 0, p[15] = src;
  p[16] = 10, p[17] = 0, p[18] = 0, p[19] = dst;
  return p;
}

// Two drivers on loopback with a relay between them that records every
// message: A's messages to B carry A's reserved bytes for B, B's carry none,
// and the sessions work because each bind clears them on receipt.
TEST(Driver, ReservedBytesOursToOurs) {
  Key ka = GeneratePrivateKey(), kb = GeneratePrivateKey();
  MemoryTun tun_a, tun_b;
  StdBind bind_a, bind_b;
  Driver a(Driver::Options{&tun_a, &bind_a, 1420, nullptr, nullptr});
  Driver b(Driver::Options{&tun_b, &bind_b, 1420, nullptr, nullptr});
  Far relay;  // A and B both talk to the relay, which passes messages on
  ASSERT_TRUE(b.IpcSet("private_key=" + HexKey(kb) + "\nlisten_port=0\npublic_key=" + HexKey(PublicKey(ka)) +
                       "\nallowed_ip=10.0.0.1/32")
                  .ok());
  ASSERT_TRUE(b.Up().ok());
  const uint16_t b_port = b.port();
  ASSERT_NE(b_port, 0);
  const UdpAddr relay_addr{*IPAddr::Parse("127.0.0.1"), relay.port};
  ASSERT_TRUE(a.IpcSet("private_key=" + HexKey(ka) + "\npublic_key=" + HexKey(PublicKey(kb)) +
                       "\nendpoint=" + relay_addr.String() + "\nallowed_ip=10.0.0.2/32")
                  .ok());
  bind_a.SetReservedForEndpoint(relay_addr, {7, 8, 9});
  ASSERT_TRUE(a.Up().ok());

  std::vector<std::vector<uint8_t>> from_a, from_b;
  std::atomic<bool> stop{false};
  std::mutex seen_mu;
  std::thread relay_thread([&] {
    std::vector<uint8_t> buf(2048);
    uint16_t a_port = 0;
    while (!stop) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(relay.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::vector<uint8_t> msg(buf.begin(), buf.begin() + n);
      uint16_t port = ntohs(from.sin_port);
      if (port == relay.port) continue;  // its own wake-up
      std::lock_guard lock(seen_mu);
      if (port == a_port || a_port == 0) {
        if (a_port == 0) a_port = port;
        from_a.push_back(msg);
        relay.SendTo(b_port, msg);
      } else {
        from_b.push_back(msg);
        relay.SendTo(a_port, msg);
      }
    }
  });

  auto end_relay = [&] {
    stop = true;
    relay.SendTo(relay.port, {0});  // wakes the relay's read
    if (relay_thread.joinable()) relay_thread.join();
  };
  tun_a.Inject(V4Packet(1, 2, 0x11));
  auto got = tun_b.Take();
  tun_b.Inject(V4Packet(2, 1, 0x22));
  auto back = tun_a.Take();
  a.Close();
  b.Close();
  end_relay();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, V4Packet(1, 2, 0x11));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, V4Packet(2, 1, 0x22));
  ASSERT_FALSE(from_a.empty());
  ASSERT_FALSE(from_b.empty());
  for (const auto& m : from_a)
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 1, m.begin() + 4), (std::vector<uint8_t>{7, 8, 9}));
  for (const auto& m : from_b)
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 1, m.begin() + 4), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(b.drops().malformed, 0u);
}

TEST(Driver, AFloodOfInitiationsIsAnsweredWithCookies) {
  Key ours = GeneratePrivateKey(), theirs = GeneratePrivateKey();
  MemoryTun tun;
  StdBind bind;
  Driver d(Driver::Options{&tun, &bind, 1420, nullptr, nullptr});
  ASSERT_TRUE(d.IpcSet("private_key=" + HexKey(ours) + "\npublic_key=" + HexKey(PublicKey(theirs)) +
                       "\nallowed_ip=10.0.0.2/32")
                  .ok());
  ASSERT_TRUE(d.Up().ok());
  // One real initiation from the peer, sent over and over: its mac1 holds,
  // so each costs the device a handshake until the cookies start.
  Device peer;
  ASSERT_TRUE(peer.IpcSet("private_key=" + HexKey(theirs) + "\npublic_key=" + HexKey(PublicKey(ours)) +
                              "\nendpoint=127.0.0.1:1\nallowed_ip=10.0.0.1/32",
                          Clock::now())
                  .ok());
  peer.Up(Clock::now());
  peer.SendPacket(V4Packet(2, 1, 0), Clock::now());
  Device::Datagram initiation;
  ASSERT_TRUE(peer.PollDatagram(&initiation));
  Far flood;
  for (int i = 0; i < 600; ++i) flood.SendTo(d.port(), initiation.data);
  // The first is answered with a response; once the rate is past the
  // limit, cookie replies come back instead.
  std::vector<uint8_t> reply = flood.Recv();
  EXPECT_EQ(reply.size(), kResponseSize);
  while (!reply.empty() && reply[0] != kCookieReply) reply = flood.Recv();
  EXPECT_EQ(reply.size(), kCookieReplySize);
  d.Close();
  EXPECT_GT(d.drops().cookie_replies, 0u);
}

TEST(Driver, NewListenPortWhileUpTakesANewSocket) {
  MemoryTun tun;
  StdBind bind;
  Driver d(Driver::Options{&tun, &bind, 1420, nullptr, nullptr});
  ASSERT_TRUE(d.IpcSet("private_key=" + HexKey(GeneratePrivateKey())).ok());
  ASSERT_TRUE(d.Up().ok());
  uint16_t first = d.port();
  ASSERT_NE(first, 0);
  Far taken;  // a port known to be free a moment ago: this socket's
  uint16_t wanted = taken.port;
  close(taken.fd);
  taken.fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_TRUE(d.IpcSet("listen_port=" + std::to_string(wanted)).ok());
  EXPECT_EQ(d.port(), wanted);
  d.Close();
}

}  // namespace
}  // namespace tarvo::wireguard
