/*
 * Reports which Wi-Fi network the machine is on, once at start and again when it changes.
 * `NewWIFIMonitor` checks that an interface exists, and `Start` records the first state, opens a
 * watch and calls back. Watch events then go through `CheckChange`, which reads the state anew and
 * compares it with the last one. `mu_` guards that comparison, and the separate `watch_mu_` guards
 * the watch itself.
 */
#include "engine/common/settings/wifi_monitor.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace corvane::settings {
namespace {

constexpr size_t kMaxSSIDLength = 32;

class WifiStateMonitor final : public WIFIMonitor, public std::enable_shared_from_this<WifiStateMonitor> {
 public:
  WifiStateMonitor(std::shared_ptr<tarvo::platform::Wifi> wifi, WIFICallback callback)
      : wifi_(std::move(wifi)), callback_(std::move(callback)) {}

  // A failed read gives the empty state, the same as no association.
  adapter::WIFIState ReadWIFIState() override {
    auto interfaces = wifi_->Interfaces();
    if (!interfaces) return {};
    return StateOf(*interfaces);
  }

  Error Start() override {
    // Without a callback there is nobody to tell, so no watch is opened and the state is read on
    // request.
    if (!callback_) return Error();
    adapter::WIFIState first = ReadWIFIState();
    {
      std::lock_guard lock(mu_);
      last_ = first;
    }
    // The monitor owns the watch, so a strong reference in its handler could keep the monitor
    // alive through its own member.
    std::weak_ptr<WifiStateMonitor> weak = weak_from_this();
    auto watch = wifi_->Watch([weak] {
      if (auto self = weak.lock()) self->CheckChange();
    });
    if (!watch) return watch.error();
    {
      std::lock_guard lock(watch_mu_);
      watch_ = std::move(*watch);
    }
    callback_(first);
    return Error();
  }

  // The watch is moved out under the lock and closed after it is released. A second Close finds
  // nothing and succeeds.
  Error Close() override {
    std::unique_ptr<tarvo::platform::WifiWatch> watch;
    {
      std::lock_guard lock(watch_mu_);
      watch = std::move(watch_);
    }
    if (watch) watch->Close();
    return Error();
  }

  // A connection event: report the state when it differs from the last one.
  void CheckChange() {
    // The callback runs with this lock held, so it must not lead back here on the same thread.
    std::lock_guard lock(mu_);
    adapter::WIFIState state = ReadWIFIState();
    // Moving to another access point of the same network changes the BSSID alone and is still
    // reported.
    if (state.ssid == last_.ssid && state.bssid == last_.bssid) return;
    last_ = state;
    callback_(state);
  }

 private:
  std::shared_ptr<tarvo::platform::Wifi> wifi_;
  WIFICallback callback_;
  std::mutex mu_;  // serialises change checks and the callback
  adapter::WIFIState last_;
  std::mutex watch_mu_;
  std::unique_ptr<tarvo::platform::WifiWatch> watch_;
};

}  // namespace

std::string FormatBSSID(const std::array<uint8_t, 6>& b) {
  // The bytes 02 1A B3 0C 4D 5E become "021AB30C4D5E".
  return fmt::format("{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

adapter::WIFIState StateOf(const std::vector<tarvo::platform::WifiInterface>& interfaces) {
  for (const auto& i : interfaces) {
    if (!i.connection) continue;
    const std::string& ssid = i.connection->ssid;
    if (ssid.empty() || ssid.size() > kMaxSSIDLength) continue;
    return {std::string(tarvo::TrimSpace(ssid)), FormatBSSID(i.connection->bssid)};
  }
  return {};
}

Result<std::shared_ptr<WIFIMonitor>> NewWIFIMonitor(WIFICallback callback,
                                                    std::shared_ptr<tarvo::platform::Wifi> wifi) {
  if (!wifi) {
    auto opened = tarvo::platform::OpenWifi();
    // A kernel without the wireless interface has no wireless interfaces.
    if (!opened) return Error::New("no wireless interfaces found");
    wifi = std::move(*opened);
  }
  auto interfaces = wifi->Interfaces();
  if (!interfaces) return interfaces.error();
  if (interfaces->empty()) return Error::New("no wireless interfaces found");
  return std::shared_ptr<WIFIMonitor>(
      std::make_shared<WifiStateMonitor>(std::move(wifi), std::move(callback)));
}

}  // namespace corvane::settings
