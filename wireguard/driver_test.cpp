#include "wireguard/driver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    std::vector<uint8_t> buf(64);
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
