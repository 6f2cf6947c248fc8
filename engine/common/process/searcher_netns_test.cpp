// Owners of sockets held by a child process, inside a network namespace of the
// test's own making (root needed; skipped otherwise).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "engine/common/process/searcher.h"
#include "engine/testing/base.h"

namespace corvane::process {
namespace {

using namespace testing;

bool LoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that setting IFF_UP keeps the other bits. If the read
  // fails, `ok` stops the write from happening.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

// The ports of the sockets the child holds, in the order the child makes them.
enum Port { kTcpClient, kTcpAccepted, kTcpWildcardAccepted, kUdpExact, kUdpWildcard, kUdp6Exact, kPortCount };

class SearcherNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The calling thread moves into the new namespace, and the child forked later inherits it, so
    // the searcher and the sockets it looks for share one set of kernel socket tables.
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace (needs root)";
    ASSERT_TRUE(LoopbackUp());
    StartChild();
  }
  void TearDown() override {
    // `child_` is still -1 after a skip or a failed fork, and kill(-1, SIGKILL) would signal every
    // process the caller may signal.
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }

  // The child makes its sockets, reports their ports, then becomes sleep(1)
  // holding them. The parent waits for the exec to close the second pipe.
  void StartChild() {
    int ports_pipe[2], exec_pipe[2];
    ASSERT_EQ(pipe(ports_pipe), 0);
    // The write end closes by itself when sleep(1) replaces the child's image, and nothing is ever
    // written to it, so the parent's read returning 0 marks that moment.
    ASSERT_EQ(pipe2(exec_pipe, O_CLOEXEC), 0);
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      // A port left at 0 tells the parent which socket could not be made. The test body asserts on
      // that, since a gtest assertion inside the forked child would not reach the parent's result.
      uint16_t ports[kPortCount] = {};
      int tcp[3], wild[3];
      if (TcpConnection("127.0.0.1", "127.0.0.1", tcp)) {
        ports[kTcpClient] = LocalPort(tcp[0]);
        ports[kTcpAccepted] = LocalPort(tcp[1]);
      }
      if (TcpConnection("0.0.0.0", "127.0.0.1", wild)) ports[kTcpWildcardAccepted] = LocalPort(wild[1]);
      int u1 = Bound(SOCK_DGRAM, "127.0.0.1"), u2 = Bound(SOCK_DGRAM, "0.0.0.0"),
          u3 = Bound(SOCK_DGRAM, "::1");
      if (u1 >= 0) ports[kUdpExact] = LocalPort(u1);
      if (u2 >= 0) ports[kUdpWildcard] = LocalPort(u2);
      if (u3 >= 0) ports[kUdp6Exact] = LocalPort(u3);
      // Six ports of two bytes make 12 bytes, far below PIPE_BUF, so the write is atomic and the
      // parent's single read gets the whole array.
      if (write(ports_pipe[1], ports, sizeof(ports)) != sizeof(ports)) _exit(1);
      execl("/bin/sleep", "sleep", "60", nullptr);
      _exit(127);
    }
    // The parent must drop its own copies of the write ends. With exec_pipe[1] still open here,
    // the read that waits for end of file would block forever.
    close(ports_pipe[1]);
    close(exec_pipe[1]);
    ASSERT_EQ(read(ports_pipe[0], ports_, sizeof(ports_)), static_cast<ssize_t>(sizeof(ports_)));
    char c;
    ASSERT_EQ(read(exec_pipe[0], &c, 1), 0);  // EOF: exec done
    close(ports_pipe[0]);
    close(exec_pipe[0]);
  }

  pid_t child_ = -1;
  uint16_t ports_[kPortCount] = {};
};

Socksaddr Addr(const std::string& ip, uint16_t port) { return Socksaddr(*IPAddr::Parse(ip), port); }

TEST_F(SearcherNetnsTest, FindsChildSocketsExactAndWildcard) {
  for (int p = 0; p < kPortCount; ++p) ASSERT_NE(ports_[p], 0) << "child socket " << p;
  char real[PATH_MAX];
  // The expected path is the resolved one, because /bin may itself be a link to /usr/bin.
  ASSERT_NE(realpath("/bin/sleep", real), nullptr);

  auto searcher = NewSearcher({});
  ASSERT_TRUE(searcher.ok()) << searcher.error().Text();

  uint16_t unused;
  {
    // Binding and closing at once yields a port number that no socket holds any more.
    int fd = Bound(SOCK_DGRAM, "127.0.0.1");
    unused = LocalPort(fd);
    close(fd);
  }
  struct Case {
    const char* name;
    const char* network;
    Socksaddr source;
    bool found;
  };
  const Case cases[] = {
      {"tcp client", "tcp", Addr("127.0.0.1", ports_[kTcpClient]), true},
      {"tcp accepted", "tcp", Addr("127.0.0.1", ports_[kTcpAccepted]), true},
      {"tcp accepted on a wildcard listener", "tcp", Addr("127.0.0.1", ports_[kTcpWildcardAccepted]), true},
      {"udp exact", "udp", Addr("127.0.0.1", ports_[kUdpExact]), true},
      {"udp wildcard, loopback source", "udp", Addr("127.0.0.1", ports_[kUdpWildcard]), true},
      {"udp wildcard, any source address", "udp", Addr("192.168.1.10", ports_[kUdpWildcard]), true},
      {"udp6 exact", "udp6", Addr("::1", ports_[kUdp6Exact]), true},
      {"udp exact, other address", "udp", Addr("127.0.0.2", ports_[kUdpExact]), false},
      {"ipv4 wildcard, ipv6 source", "udp", Addr("::1", ports_[kUdpWildcard]), false},
      {"tcp on another address", "tcp", Addr("127.0.0.2", ports_[kTcpClient]), false},
      {"udp port nobody owns", "udp", Addr("127.0.0.1", unused), false},
      {"tcp port nobody owns", "tcp", Addr("127.0.0.1", unused), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = FindProcessInfo(**searcher, Context::Background(), c.network, c.source, Socksaddr());
    if (!c.found) {
      ASSERT_FALSE(owner.ok());
      EXPECT_EQ(owner.error().Text(), "process not found for " + c.source.String());
      continue;
    }
    ASSERT_TRUE(owner.ok()) << owner.error().Text();
    // The sockets were made before the exec, yet the path must be that of sleep: the owner is
    // described by the image it runs now, not by the test binary that opened them.
    EXPECT_EQ(owner->process_id, static_cast<uint32_t>(child_));
    EXPECT_EQ(owner->process_path, real);
  }
}

}  // namespace
}  // namespace corvane::process
