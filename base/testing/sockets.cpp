#include "base/testing/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <string>

#include <thread>

namespace tarvo::testing {

sockaddr_storage MakeAddr(const std::string& ip, uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    *len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    *len = sizeof(sockaddr_in);
  }
  return ss;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

int Bound(int type, const std::string& ip, uint16_t port) {
  socklen_t len = 0;
  auto ss = MakeAddr(ip, port, &len);
  int fd = socket(ss.ss_family, type, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool TcpConnection(const std::string& listen_ip, const std::string& connect_ip, int fds[3]) {
  int l = Bound(SOCK_STREAM, listen_ip);
  if (l < 0 || listen(l, 4) != 0) return false;
  socklen_t len = 0;
  auto ss = MakeAddr(connect_ip, LocalPort(l), &len);
  int c = socket(ss.ss_family, SOCK_STREAM, 0);
  if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&ss), len) != 0) return false;
  int a = accept(l, nullptr, nullptr);
  if (a < 0) return false;
  fds[0] = c;
  fds[1] = a;
  fds[2] = l;
  return true;
}

namespace {

// Ports are handed out below the kernel's ephemeral range, so no outgoing
// connection of a parallel run takes one as its source port between the pick
// and the bind; and each is held for the whole test process by a lock file,
// so no other test process hands out the same one meanwhile.
constexpr uint16_t kFirstTestPort = 20000;
constexpr uint16_t kTestPorts = 12000;

bool ClaimPort(uint16_t port) {
  static const std::string dir = [] {
    std::string d = "/tmp/tarvo-test-ports";
    ::mkdir(d.c_str(), 01777);
    ::chmod(d.c_str(), 01777);
    return d;
  }();
  const std::string path = dir + "/" + std::to_string(port);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the claim lasts as long as the process
}

uint16_t FreeLoopbackPort(int type) {
  static std::mutex mu;
  static std::mt19937 pick(std::random_device{}());
  std::lock_guard lock(mu);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t port = static_cast<uint16_t>(kFirstTestPort + pick() % kTestPorts);
    // Free for both kinds now, so a test may serve either on it.
    int tcp = Bound(SOCK_STREAM, "127.0.0.1", port);
    int udp = Bound(SOCK_DGRAM, "127.0.0.1", port);
    const bool free = tcp >= 0 && udp >= 0;
    if (tcp >= 0) close(tcp);
    if (udp >= 0) close(udp);
    if (free && ClaimPort(port)) return port;
  }
  // Nothing found in the test range: the kernel's pick, as before.
  int fd = Bound(type, "127.0.0.1");
  if (fd < 0) return 0;
  uint16_t port = LocalPort(fd);
  close(fd);
  return port;
}

}  // namespace

uint16_t FreePort() { return FreeLoopbackPort(SOCK_STREAM); }
uint16_t FreeUdpPort() { return FreeLoopbackPort(SOCK_DGRAM); }

bool Listening(uint16_t port) {
  socklen_t len = 0;
  auto ss = MakeAddr("127.0.0.1", port, &len);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  close(fd);
  return ok;
}

bool WaitListening(uint16_t port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (Listening(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace tarvo::testing
