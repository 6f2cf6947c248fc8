#include "engine/common/process/searcher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "engine/testing/base.h"
#include "platform/process_owner.h"

namespace corvane::process {
namespace {

using namespace testing;

// The kernel's link names the running test binary with links resolved, which is the form the
// searcher is expected to report.
std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

Socksaddr Addr(const std::string& ip, uint16_t port) { return Socksaddr(*IPAddr::Parse(ip), port); }

class SearcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewSearcher({});
    ASSERT_TRUE(s.ok()) << s.error().Text();
    searcher_ = std::move(*s);
  }
  Result<adapter::ConnectionOwner> Find(std::string_view network, const Socksaddr& source) {
    return FindProcessInfo(*searcher_, Context::Background(), network, source, Socksaddr());
  }
  std::unique_ptr<Searcher> searcher_;
};

// Sockets of this very process, on loopback.
TEST_F(SearcherTest, FindsOwnSocketsAndNothingElse) {
  int tcp[3];
  ASSERT_TRUE(TcpConnection("127.0.0.1", "127.0.0.1", tcp));
  int udp = Bound(SOCK_DGRAM, "127.0.0.1");
  ASSERT_GE(udp, 0);
  int lone_listener = Bound(SOCK_STREAM, "127.0.0.1");
  ASSERT_EQ(listen(lone_listener, 1), 0);
  // This socket exists to obtain a port number. It is closed before the lookups, so that the port
  // has no owner.
  int unused = Bound(SOCK_DGRAM, "127.0.0.1");
  uint16_t free_port = LocalPort(unused);
  close(unused);

  struct Case {
    const char* name;
    const char* network;
    Socksaddr source;
    bool found;
  };
  const Case cases[] = {
      {"tcp connection", "tcp", Addr("127.0.0.1", LocalPort(tcp[0])), true},
      {"tcp4 accepted side", "tcp4", Addr("127.0.0.1", LocalPort(tcp[1])), true},
      {"udp exact", "udp", Addr("127.0.0.1", LocalPort(udp)), true},
      {"udp4 exact", "udp4", Addr("127.0.0.1", LocalPort(udp)), true},
      {"udp on another address", "udp", Addr("127.0.0.2", LocalPort(udp)), false},
      {"tcp listener is no connection", "tcp", Addr("127.0.0.1", LocalPort(lone_listener)), false},
      {"tcp port of a udp socket", "tcp", Addr("127.0.0.1", LocalPort(udp)), false},
      {"ipv6 source, ipv4 socket", "udp", Addr("::ffff:127.0.0.1", LocalPort(udp)), false},
      {"port nobody owns", "udp", Addr("127.0.0.1", free_port), false},
      {"other network", "icmp", Addr("127.0.0.1", LocalPort(udp)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = Find(c.network, c.source);
    if (c.found) {
      ASSERT_TRUE(owner.ok()) << owner.error().Text();
      EXPECT_EQ(owner->process_id, static_cast<uint32_t>(getpid()));
      EXPECT_EQ(owner->process_path, SelfPath());
      // With the default configuration the owner carries no user: the id stays -1 and the name
      // empty.
      EXPECT_EQ(owner->user_id, -1);
      EXPECT_TRUE(owner->user_name.empty());
    } else {
      ASSERT_FALSE(owner.ok());
      EXPECT_EQ(owner.error().Text(), "process not found for " + c.source.String());
    }
  }
  for (int fd : {tcp[0], tcp[1], tcp[2], udp, lone_listener}) close(fd);
}

TEST(ProcessImagePath, ReportsTheWindowsExecutableOfACompatibilityLayer) {
  // A loader named like the compatibility layer's, running a Windows program.
  auto dir = std::filesystem::temp_directory_path() / ("searcher-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto loader = dir / "wine64-preloader";
  // A copy is needed, not a symbolic link: /proc/<pid>/exe would resolve a link to the real shell
  // and lose the loader's name.
  std::filesystem::copy_file("/bin/sh", loader, std::filesystem::copy_options::overwrite_existing);
  // The program says when its exec has finished: the kernel switches the
  // executable link before it lays out the arguments, so polling alone can see
  // the loader with no arguments yet. It then waits for its input to end, so
  // nothing of it outlives the test.
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // The child must close its copy of to_child[1] above all. While it held that end, its own
    // `read x` could never see end of file.
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
    // The shell takes the argument after the script as its $0 and ignores it, while it still shows
    // in the process's argument list. The lookup has to pass over "-c" and the script to reach it.
    execl(loader.c_str(), loader.c_str(), "-c", "echo ready; read x", "C:\\Games\\Game.EXE", nullptr);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  char ready[6] = {};
  // "ready" and its newline are 6 bytes.
  ASSERT_EQ(read(from_child[0], ready, sizeof(ready)), 6);
  Result<std::string> path = tarvo::platform::ProcessImagePath(pid);
  // Closing this end lets `read x` finish and the shell exit. It must come before waitpid, which
  // would otherwise wait forever.
  close(to_child[1]);
  close(from_child[0]);
  // Reaping also removes the zombie's entry, so the last check asks about a pid that is really
  // gone.
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(path.ok()) << path.error().Text();
  EXPECT_EQ(*path, "C:\\Games\\Game.EXE");

  // A gone process is an error, not an empty path.
  EXPECT_FALSE(tarvo::platform::ProcessImagePath(pid).ok());
}

}  // namespace
}  // namespace corvane::process
