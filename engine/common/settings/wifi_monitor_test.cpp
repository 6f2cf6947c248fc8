/*
 * Runs the Wi-Fi monitor against a scripted platform layer. A test fills the interface list of a
 * FakeWifi, builds a monitor over it, and after Start calls Set, which swaps the list and fires
 * the event the monitor handed to Watch. The callback appends each reported state to a vector, so
 * a test can count the reports as well as read them. The event runs on the calling thread, and the
 * checks follow Set directly without waiting. The last test passes no fake and asks the real
 * platform.
 */
#include "engine/common/settings/wifi_monitor.h"

#include <gtest/gtest.h>

#include <mutex>

namespace corvane::settings {
namespace {

using tarvo::platform::WifiConnection;
using tarvo::platform::WifiInterface;

WifiInterface Station(uint32_t index, std::string ssid, std::array<uint8_t, 6> bssid) {
  return {index, "wlan" + std::to_string(index), WifiConnection{std::move(ssid), bssid}};
}

// The system's interfaces as the test sets them, and its event to fire.
class FakeWifi : public tarvo::platform::Wifi {
 public:
  struct Watch : tarvo::platform::WifiWatch {
    void Close() override {}
  };
  Result<std::vector<WifiInterface>> Interfaces() override {
    std::lock_guard lock(mu);
    return interfaces;
  }
  // The handler is kept only when the watch is granted. Set calls it unconditionally, and an empty
  // std::function throws, so a test may call Set only after a successful Start.
  Result<std::unique_ptr<tarvo::platform::WifiWatch>> Watch(std::function<void()> on_event) override {
    if (refuse_watch) return Error::New("watch refused");
    event = std::move(on_event);
    // The `struct` keyword is needed: inside the class the method Watch hides the nested type of
    // the same name.
    return std::unique_ptr<tarvo::platform::WifiWatch>(std::make_unique<struct Watch>());
  }
  void Set(std::vector<WifiInterface> v) {
    {
      std::lock_guard lock(mu);
      interfaces = std::move(v);
    }
    // Fired after the lock is released, because a handler that calls Interfaces() on this thread
    // would otherwise lock the non-recursive mutex a second time.
    event();
  }
  std::mutex mu;
  std::vector<WifiInterface> interfaces;
  std::function<void()> event;
  bool refuse_watch = false;
};

constexpr std::array<uint8_t, 6> kAP1{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
// The trailing 00 and 01 show that each byte is printed as two digits: DEADBEEF0001, not
// DEADBEEF01.
constexpr std::array<uint8_t, 6> kAP2{0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};

// An unusable entry does not end the search: interface 5 with an empty SSID gives way to interface
// 6, "next". The 32 and 33 byte rows sit on either side of the longest SSID that 802.11 allows.
TEST(WIFIMonitor, StateIsTheFirstConnectedInterfaceWithAUsableSSID) {
  WifiInterface idle{1, "wlan1", std::nullopt};
  struct Case {
    const char* name;
    std::vector<WifiInterface> interfaces;
    adapter::WIFIState want;
  } cases[] = {
      {"none", {}, {}},
      {"not associated", {idle}, {}},
      {"trimmed", {idle, Station(2, "  cafe  ", kAP1)}, {"cafe", "001A2B3C4D5E"}},
      {"two connected: list order",
       {Station(3, "first", kAP2), Station(4, "second", kAP1)},
       {"first", "DEADBEEF0001"}},
      {"empty SSID passed over", {Station(5, "", kAP2), Station(6, "next", kAP1)}, {"next", "001A2B3C4D5E"}},
      {"33 bytes passed over", {Station(5, std::string(33, 'a'), kAP2)}, {}},
      {"32 bytes taken", {Station(5, std::string(32, 'a'), kAP2)}, {std::string(32, 'a'), "DEADBEEF0001"}},
      {"one byte taken", {Station(5, "a", kAP2)}, {"a", "DEADBEEF0001"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = StateOf(c.interfaces);
    EXPECT_EQ(got.ssid, c.want.ssid);
    EXPECT_EQ(got.bssid, c.want.bssid);
  }
}

TEST(WIFIMonitor, ReportsOnceAtStartThenOnlyChanges) {
  auto wifi = std::make_shared<FakeWifi>();
  wifi->interfaces = {Station(1, "home", kAP1)};
  std::vector<adapter::WIFIState> seen;
  auto monitor = NewWIFIMonitor([&](adapter::WIFIState s) { seen.push_back(s); }, wifi);
  ASSERT_TRUE(monitor) << monitor.error().Text();
  // An Error is true when it holds a failure, while a Result is true when it holds a value, hence
  // the opposite assertions on these two lines.
  ASSERT_FALSE((*monitor)->Start());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ssid, "home");
  wifi->Set({Station(1, "home", kAP1)});  // reconnected to the same base station
  EXPECT_EQ(seen.size(), 1u);
  // The SSID stays "home", so this is seen as a change only if the BSSID is compared too.
  wifi->Set({Station(1, "home", kAP2)});  // roamed
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].bssid, "DEADBEEF0001");
  wifi->Set({WifiInterface{1, "wlan1", std::nullopt}});  // disconnected
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].ssid, "");
  EXPECT_FALSE((*monitor)->Close());
}

TEST(WIFIMonitor, CreationAndStartFailures) {
  auto none = std::make_shared<FakeWifi>();
  auto monitor = NewWIFIMonitor([](adapter::WIFIState) {}, none);
  ASSERT_FALSE(monitor);
  EXPECT_EQ(monitor.error().Text(), "no wireless interfaces found");

  auto refusing = std::make_shared<FakeWifi>();
  refusing->interfaces = {Station(1, "home", kAP1)};
  refusing->refuse_watch = true;
  auto m = NewWIFIMonitor([](adapter::WIFIState) {}, refusing);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Start().Text(), "watch refused");
  // Still readable after a failed start.
  EXPECT_EQ((*m)->ReadWIFIState().ssid, "home");
  EXPECT_FALSE((*m)->Close());

  // Without a callback, Start does nothing.
  auto quiet = NewWIFIMonitor(nullptr, refusing);
  ASSERT_TRUE(quiet);
  // `refusing` still turns watches down, so success here shows that none was requested.
  EXPECT_FALSE((*quiet)->Start());
}

TEST(WIFIMonitor, ThisMachineHasNoWirelessInterface) {
  // Linux without nl80211 (or without wireless links) answers the same way.
  auto monitor = NewWIFIMonitor([](adapter::WIFIState) {});
  if (monitor) GTEST_SKIP() << "this machine has a wireless interface";
  EXPECT_EQ(monitor.error().Text(), "no wireless interfaces found");
}

}  // namespace
}  // namespace corvane::settings
