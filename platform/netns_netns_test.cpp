/*
 * Checks that code run through InNetworkNamespace acts in the named namespace while the calling
 * thread stays where it was. The first test uses a link made in the fixture's namespace as a
 * probe: a socket that can be bound to it belongs there, and one that gets ENODEV does not. The
 * second covers the empty name and a namespace that does not exist.
 */
#include "platform/netns.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/sys_error.h"
#include "platform/testing/netns_fixture.h"

namespace tarvo::platform {
namespace {

using testing::NetnsFixture;

// 0 when the socket can be tied to the link, else errno: a link is only seen
// from inside the namespace that holds it.
int BindToLink(int fd, const std::string& link) {
  return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, link.data(), link.size()) == 0 ? 0 : errno;
}

TEST(InNetworkNamespace, SocketMadeInsideKeepsTheNamespaceOnTheCallersThread) {
  NetnsFixture ns;
  if (!ns.ok()) GTEST_SKIP() << "network namespaces unavailable";
  ASSERT_TRUE(ns.Veth("tvns0"));

  // The result carries the descriptor itself. Threads of a process share their descriptors, so the
  // caller can use the socket after the callback returns and has to close it.
  auto inside = InNetworkNamespace(ns.name(), []() -> Result<int> {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SysError("socket", errno);
    return fd;
  });
  ASSERT_TRUE(inside.ok()) << inside.error().Text();
  EXPECT_EQ(BindToLink(*inside, "tvns0"), 0);
  ::close(*inside);

  // The caller's thread never left the host's namespace.
  int here = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(here, 0);
  EXPECT_EQ(BindToLink(here, "tvns0"), ENODEV);
  ::close(here);
}

TEST(InNetworkNamespace, EmptyNameRunsHereAndFailuresNameTheNamespace) {
  auto id = std::this_thread::get_id();
  auto here =
      InNetworkNamespace("", [&]() -> Result<int> { return std::this_thread::get_id() == id ? 1 : 0; });
  ASSERT_TRUE(here.ok());
  EXPECT_EQ(*here, 1);

  bool ran = false;
  auto missing = InNetworkNamespace("tarvo-no-such-ns", [&]() -> Result<int> {
    ran = true;
    return 0;
  });
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(ran);
  EXPECT_EQ(missing.error().Text(), "get netns tarvo-no-such-ns: open: no such file or directory");
  EXPECT_EQ(SysErrorCode(missing.error()), ENOENT);
}

}  // namespace
}  // namespace tarvo::platform
