#include "platform/power.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/testing/dbus_fixture.h"

namespace tarvo::platform {
namespace {

TEST(PowerListener, LoginManagerSleepAndWakeArriveInOrder) {
  testing::DbusFixture bus;
  if (!bus.ok()) GTEST_SKIP() << "dbus-daemon unavailable";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PowerEvent> events;
  auto listener = NewPowerListener([&](PowerEvent e) {
    std::lock_guard lock(mu);
    events.push_back(e);
    cv.notify_all();
  });
  ASSERT_TRUE(listener.ok()) << listener.error().Text();
  ASSERT_FALSE((*listener)->Start());
  ASSERT_TRUE(bus.PrepareForSleep(true));
  ASSERT_TRUE(bus.PrepareForSleep(false));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return events.size() >= 2; }));
    EXPECT_EQ(events, (std::vector<PowerEvent>{PowerEvent::kSuspend, PowerEvent::kResumeAutomatic}));
  }
  ASSERT_FALSE((*listener)->Close());
  ASSERT_FALSE((*listener)->Close());
}

TEST(PowerListener, NoSystemBusFailsCreation) {
  const char* old = ::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string saved = old ? old : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarvo-test-bus", 1);
  auto listener = NewPowerListener([](PowerEvent) {});
  if (saved.empty()) {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  } else {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  }
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error().Text().rfind("connect to the system bus: ", 0), 0u) << listener.error().Text();
}

}  // namespace
}  // namespace tarvo::platform
