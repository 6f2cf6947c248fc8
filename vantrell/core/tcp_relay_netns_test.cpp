// The TCP relay on its own, in a namespace whose loopback it owns: a scripted
// SOCKS5 proxy that echoes what the tunnel carries, clients whose flows the
// test records itself, and both ways of copying (epoll workers, thread pairs).

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/netns_fixture.h"
#include "vantrell/core/tcp_relay.h"
#include "vantrell/core/upstream.h"

namespace vantrell {
namespace {

using tarvo::platform::testing::NetnsFixture;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Grants every CONNECT without authentication, echoes, and says "bye" once
// the client has sent all it will. With `quit_after`, it reads that many
// bytes, ends its sending side, then closes with data unread: the far end
// going away while the client still uploads.
class EchoingSocksProxy {
 public:
  explicit EchoingSocksProxy(size_t quit_after = 0) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = Loopback(1080);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listener_, 256);
    thread_ = std::thread([this, quit_after] {
      for (;;) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        sessions_.emplace_back([fd, quit_after] {
          uint8_t head[10];
          const uint8_t method[2] = {5, 0};
          const uint8_t granted[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 80};
          if (RecvExact(fd, head, 3) == 3 && send(fd, method, 2, MSG_NOSIGNAL) == 2 &&
              RecvExact(fd, head, 10) == 10 && send(fd, granted, 10, MSG_NOSIGNAL) == 10 && quit_after > 0) {
            std::vector<char> got(quit_after);
            RecvExact(fd, got.data(), static_cast<int>(got.size()));
            shutdown(fd, SHUT_WR);
            // Still reading, so that the relay is mid-send when the close
            // below resets the connection it holds half-closed.
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            while (std::chrono::steady_clock::now() < end &&
                   recv(fd, got.data(), got.size(), MSG_DONTWAIT) != 0) {
            }
          } else if (quit_after == 0) {
            char buf[65536];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
              if (send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            }
            // An answer after the client's half-close, as a server that
            // reads a whole request before answering gives it.
            if (n == 0) (void)send(fd, "bye", 3, MSG_NOSIGNAL);
          }
          close(fd);
        });
      }
    });
  }
  ~EchoingSocksProxy() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    for (auto& t : sessions_) t.join();
    close(listener_);
  }

 private:
  int listener_ = -1;
  std::thread thread_;
  std::vector<std::thread> sessions_;
};

class TcpRelayTest : public ::testing::Test {
 protected:
  // A client of the relay whose flow the steering would have recorded: from
  // its own port, to the relay's address as the captured destination.
  int Client() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    core_.flows.Add(FlowKey{ntohs(a.sin_port), false, false}, Address::V4(htonl(INADDR_LOOPBACK)),
                    Address::V4(htonl(INADDR_LOOPBACK)), kTcpRelayPort, config_, 0, 0, NowMs());
    sockaddr_in relay = Loopback(kTcpRelayPort);
    if (connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof(relay)) != 0) {
      close(fd);
      return -1;
    }
    SetSocketTimeouts(fd, 5000);
    return fd;
  }
  static std::string Exchange(int fd, const std::string& data) {
    if (send(fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) return {};
    std::string got(data.size(), '\0');
    return RecvExact(fd, got.data(), got.size()) == static_cast<int>(got.size()) ? got : std::string();
  }

  NetnsFixture ns_;
  Core core_{OwnerSource::System(), [](const char*) -> uint32_t { return htonl(INADDR_LOOPBACK); }};
  uint32_t config_ = 0;
};

struct Copying {
  int workers;  // 0: a thread pair per connection
  bool splice;
  const char* name;
};

void PrintTo(const Copying& c, std::ostream* os) { *os << c.name; }

class TcpRelayPaths : public TcpRelayTest, public ::testing::WithParamInterface<Copying> {
 protected:
  // Through the proxy on 127.0.0.1:1080, copying the way the case names.
  bool StartRelay(TcpRelay& relay) {
    config_ = core_.proxies.Add(1, "127.0.0.1", 1080, nullptr, nullptr, 0);
    relay.SetWorkerCount(GetParam().workers);
    relay.SetSplice(GetParam().splice);
    core_.frame.running.store(1);
    return config_ != 0 && relay.Start();
  }
};

TEST_P(TcpRelayPaths, CarriesBothWaysPassesAHalfCloseAndStopsMidTransfer) {
  if (!ns_.ok()) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(ns_.In("ip link set lo up"));
  const bool workers = GetParam().workers > 0;
  ns_.Run([&] {
    EchoingSocksProxy proxy;
    TcpRelay relay(core_);
    ASSERT_TRUE(StartRelay(relay));

    // A 1 MB exchange, then silence: the directions give their buffers back.
    int fd = Client();
    ASSERT_GE(fd, 0);
    const std::string big(1 << 20, 'b');
    EXPECT_EQ(Exchange(fd, big), big);
    if (workers) {
      // The worker counts a send once it returns, and gives the buffer back
      // after it, both maybe just after the client read the last byte.
      flow_info r[4];
      auto settled = [&] {
        return relay.List(r, 4) == 1 && r[0].bytes_down == big.size() && relay.pool().free_count() >= 1;
      };
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!settled() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(relay.List(r, 4), 1u);
      EXPECT_EQ(r[0].bytes_up, big.size());
      EXPECT_EQ(r[0].bytes_down, big.size());
      EXPECT_EQ(r[0].dest_port, kTcpRelayPort);
      EXPECT_GE(relay.pool().free_count(), 1u) << "an idle direction kept its buffer";
    }

    // The client ends its sending side: what the server says after that
    // still arrives, then the whole connection and its flow go.
    uint16_t port;
    {
      sockaddr_in a{};
      socklen_t len = sizeof(a);
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
    shutdown(fd, SHUT_WR);
    char bye[3] = {};
    EXPECT_EQ(RecvExact(fd, bye, 3), 3);
    EXPECT_EQ(std::string(bye, 3), "bye");
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    close(fd);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (
        (relay.live_connections() > 0 || relay.live_setups() > 0 || core_.flows.TcpFlowExists(port, false)) &&
        std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(relay.live_connections(), 0u);
    EXPECT_EQ(relay.live_setups(), 0u);
    EXPECT_FALSE(core_.flows.TcpFlowExists(port, false));

    // A connection of no flow is closed at once.
    int stray = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = Loopback(kTcpRelayPort);
    ASSERT_EQ(connect(stray, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    SetSocketTimeouts(stray, 3000);
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(recv(stray, &byte, 1, 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    close(stray);

    // Stop while twenty connections are mid-transfer.
    std::vector<int> open;
    for (int i = 0; i < 20; ++i) {
      int c = Client();
      ASSERT_GE(c, 0);
      ASSERT_EQ(Exchange(c, "ping"), "ping");
      open.push_back(c);
    }
    std::atomic<bool> pushing{true};
    std::thread pusher([&] {
      const std::string chunk(16384, 'p');
      while (pushing.load()) {
        for (int c : open) (void)send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    core_.frame.running.store(0);
    auto begun = std::chrono::steady_clock::now();
    relay.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
    pushing.store(false);
    pusher.join();
    EXPECT_EQ(relay.live_connections(), 0u);
    EXPECT_EQ(relay.live_setups(), 0u);
    EXPECT_EQ(relay.pool().free_count(), 0u);
    EXPECT_EQ(relay.pipes().free_count(), 0u);
    std::vector<char> drain(1 << 20);
    for (int c : open) {
      // The relay's end is gone: the client reads to its end, or a reset.
      while (recv(c, drain.data(), drain.size(), 0) > 0) {
      }
      close(c);
    }
  });
}

// The relay's sockets of this process, by their buffer sizes as the kernel
// reports them (twice what was asked), on the side facing `port`: the
// client side by its local port, the proxy side by its peer's.
std::map<int, int> RelaySocketSizes(uint16_t local_port, uint16_t peer_port) {
  std::map<int, int> sizes;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return sizes;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    struct stat st {};
    if (fd == dirfd(d) || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
      continue;
    len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if ((local_port != 0 && ntohs(local.sin_port) != local_port) ||
        (peer_port != 0 && ntohs(peer.sin_port) != peer_port)) {
      continue;
    }
    int rcv = 0, snd = 0;
    len = sizeof(rcv);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
    len = sizeof(snd);
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &len);
    ++sizes[rcv == snd ? rcv : -1];
  }
  closedir(d);
  return sizes;
}

// The proxy's side ends its sending, then goes, while the client still
// uploads: the relay's next send there fails with a broken pipe, which
// must end the connection, not the program the library lives in (a splice
// cannot be told not to raise SIGPIPE).
TEST_P(TcpRelayPaths, AFarSideGoneMidUploadEndsTheConnectionOnly) {
  if (!ns_.ok()) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(ns_.In("ip link set lo up"));
  ns_.Run([&] {
    EchoingSocksProxy proxy(1 << 20);
    TcpRelay relay(core_);
    ASSERT_TRUE(StartRelay(relay));
    // Whether the reset finds the relay mid-send is a race: eight times
    // make a miss unlikely.
    const std::string chunk(1 << 18, 'u');
    for (int i = 0; i < 8; ++i) {
      int fd = Client();
      ASSERT_GE(fd, 0);
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0 &&
             std::chrono::steady_clock::now() < until) {
      }
      while (relay.live_connections() + relay.live_setups() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(relay.live_connections(), 0u);
      EXPECT_EQ(relay.live_setups(), 0u);
      close(fd);
    }
    core_.frame.running.store(0);
    relay.Stop();
  });
}

TEST_F(TcpRelayTest, ConnectionsPastTheThousandAndTwentyFourthGetSmallerBuffers) {
  if (!ns_.ok()) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(ns_.In("ip link set lo up"));
  ns_.Run([&] {
    EchoingSocksProxy proxy;
    config_ = core_.proxies.Add(1, "127.0.0.1", 1080, nullptr, nullptr, 0);
    ASSERT_NE(config_, 0u);
    TcpRelay relay(core_);
    relay.SetWorkerCount(2);
    core_.frame.running.store(1);
    ASSERT_TRUE(relay.Start());
    // One at a time, each carrying a byte both ways before the next opens,
    // so that each set-up sees every earlier connection live.
    std::vector<int> open;
    for (int i = 0; i < 1025; ++i) {
      int c = Client();
      ASSERT_GE(c, 0) << "connection " << i;
      ASSERT_EQ(Exchange(c, "x"), "x") << "connection " << i;
      open.push_back(c);
    }
    EXPECT_EQ(relay.live_connections(), 1025u);
    // 4 MiB and 1 MiB, past the system's own cap on what a socket may ask
    // (208 KiB on a stock kernel).
    const std::map<int, int> expected{{2 * 4194304, 1024}, {2 * 1048576, 1}};
    EXPECT_EQ(RelaySocketSizes(kTcpRelayPort, 0), expected) << "towards the programs";
    EXPECT_EQ(RelaySocketSizes(0, 1080), expected) << "towards the proxy";
    core_.frame.running.store(0);
    relay.Stop();
    for (int c : open) close(c);
  });
}

INSTANTIATE_TEST_SUITE_P(Copying, TcpRelayPaths,
                         ::testing::Values(Copying{0, false, "ThreadPairs"},
                                           Copying{2, false, "EpollWorkers"},
                                           Copying{2, true, "EpollWorkersSplicingBursts"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrell
