#include "platform/power.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/dbus.h"
#include "platform/testing/dbus_fixture.h"

namespace tarvo::platform {
namespace {

// The events a listener delivers, as they come.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PowerEvent> events;

  PowerListener::Callback Callback() {
    return [this](PowerEvent e) {
      std::lock_guard lock(mu);
      events.push_back(e);
      cv.notify_all();
    };
  }
  // The events once there are n of them; fewer after 20 s.
  std::vector<PowerEvent> WaitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return events.size() >= n; });
    return events;
  }
};

// A listener started on a private bus.
class LoginManagerBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.ok()) GTEST_SKIP() << "dbus-daemon unavailable";
    auto listener = NewPowerListener(seen_.Callback());
    ASSERT_TRUE(listener.ok()) << listener.error().Text();
    listener_ = std::move(*listener);
    ASSERT_FALSE(listener_->Start());
  }

  testing::DbusFixture bus_;
  Recorder seen_;
  std::unique_ptr<PowerListener> listener_;
};

TEST_F(LoginManagerBus, SleepAndWakeArriveInOrder) {
  ASSERT_TRUE(bus_.PrepareForSleep(true));
  ASSERT_TRUE(bus_.PrepareForSleep(false));
  EXPECT_EQ(seen_.WaitFor(2), (std::vector<PowerEvent>{PowerEvent::kSuspend, PowerEvent::kResumeAutomatic}));
  ASSERT_FALSE(listener_->Close());
  ASSERT_FALSE(listener_->Close());
}

// Any client may send a signal straight to the listener; only the login
// manager's own are notices.
TEST_F(LoginManagerBus, NoticesFromAnotherClientAreIgnored) {
  // The stand-in takes the name with its first notice.
  ASSERT_TRUE(bus_.PrepareForSleep(false));
  ASSERT_EQ(seen_.WaitFor(1).size(), 1u);

  auto impostor = dbus::Connection::OpenSystem(std::chrono::seconds(10));
  ASSERT_TRUE(impostor.ok()) << impostor.error().Text();
  auto names = (*impostor)->Call(dbus::Message::MethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                           "org.freedesktop.DBus", "ListNames"),
                                 std::chrono::seconds(10));
  ASSERT_TRUE(names.ok()) << names.error().Text();
  // Every unique name but ours and the login manager's: the listener's.
  auto owner = (*impostor)->Call(
      dbus::Message::MethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetNameOwner", {dbus::Value::String("org.freedesktop.login1")}),
      std::chrono::seconds(10));
  ASSERT_TRUE(owner.ok()) << owner.error().Text();
  int sent = 0;
  for (const auto& name : names->body[0].items) {
    if (name.text[0] != ':' || name.text == (*impostor)->unique_name() || name.text == owner->body[0].text)
      continue;
    auto notice = dbus::Message::Signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                        "PrepareForSleep", {dbus::Value::Bool(true)});
    notice.destination = name.text;
    ASSERT_TRUE((*impostor)->Send(notice, std::chrono::seconds(10)).ok());
    ++sent;
  }
  ASSERT_EQ(sent, 1);
  // The bus handles one client's messages in order: once this answer is
  // back, the notice has been passed on.
  ASSERT_TRUE((*impostor)
                  ->Call(dbus::Message::MethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetId"),
                         std::chrono::seconds(10))
                  .ok());
  ASSERT_TRUE(bus_.PrepareForSleep(false));
  EXPECT_EQ(seen_.WaitFor(2),
            (std::vector<PowerEvent>{PowerEvent::kResumeAutomatic, PowerEvent::kResumeAutomatic}));
  ASSERT_FALSE(listener_->Close());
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
