// The adapter's process-wide preparations, and the size of its queue.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "engine/common/tun/tcp.h"
#include "engine/common/tun/tun.h"

namespace corvane::tun {
namespace {

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  rlimit low{std::min<rlim_t>(saved.rlim_max, 256), saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = RaiseDescriptorLimit();
  ASSERT_TRUE(raised) << raised.error().Text();
  EXPECT_EQ(*raised, saved.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
  // Already there: nothing to change.
  EXPECT_EQ(*RaiseDescriptorLimit(), saved.rlim_max);
}

// Room for more flows grows the adapter's queue, but never past 256 MiB of
// full-sized packets, whatever the MTU.
TEST(AdapterQueue, GrowsWithTheFlowsUpToABoundInBytes) {
  for (uint32_t mtu : {1190u, 1500u, 9000u, 65535u}) {
    SCOPED_TRACE(mtu);
    const uint64_t most = FlowQueuePackets(size_t(1) << 20, mtu);
    EXPECT_LE(most * mtu, uint64_t(256) << 20);
    EXPECT_GT((most + 1) * mtu, uint64_t(256) << 20);
    EXPECT_EQ(FlowQueuePackets(TCPEngine::kMaxFlows, mtu), most);
    EXPECT_LT(FlowQueuePackets(100, mtu), most);
  }
}

}  // namespace
}  // namespace corvane::tun
