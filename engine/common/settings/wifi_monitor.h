#pragma once
// The Wi-Fi network the machine is on, for rules that match it, reported now
// and at each change.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/router.h"
#include "engine/common/error.h"
#include "platform/wifi.h"

namespace corvane::settings {

class WIFIMonitor {
 public:
  virtual ~WIFIMonitor() = default;
  virtual Error Close() = 0;
  virtual adapter::WIFIState ReadWIFIState() = 0;
  virtual Error Start() = 0;
};

using WIFICallback = std::function<void(adapter::WIFIState)>;

// Twelve upper-case hexadecimal digits, no separators.
std::string FormatBSSID(const std::array<uint8_t, 6>& bssid);

// The first interface in list order that is associated with an SSID of 1 to
// 32 bytes decides; none gives the empty state.
adapter::WIFIState StateOf(const std::vector<tarvo::platform::WifiInterface>& interfaces);

// Fails with "no wireless interfaces found" when the system has no wireless
// interface (or no wireless configuration interface at all). `wifi` defaults
// to the system's.
Result<std::shared_ptr<WIFIMonitor>> NewWIFIMonitor(WIFICallback callback,
                                                    std::shared_ptr<tarvo::platform::Wifi> wifi = nullptr);

}  // namespace corvane::settings
