// The adapter's process-wide preparations.
#include <sys/resource.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvane::tun
