#pragma once
// Wireless interfaces and the networks they are associated with, and notice of
// each connection, disconnection and roam.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarvo::platform {

struct WifiConnection {
  std::string ssid;  // the raw SSID bytes, as the access point sends them
  std::array<uint8_t, 6> bssid{};
  friend bool operator==(const WifiConnection&, const WifiConnection&) = default;
};

struct WifiInterface {
  uint32_t index = 0;
  std::string name;
  std::optional<WifiConnection> connection;  // absent while not associated
};

class WifiWatch {
 public:
  virtual ~WifiWatch() = default;
  // Stops the notices and waits for the watching thread; idempotent.
  virtual void Close() = 0;
};

class Wifi {
 public:
  virtual ~Wifi() = default;
  // Station interfaces in the kernel's order. An unreadable association
  // leaves that interface without a connection.
  virtual Result<std::vector<WifiInterface>> Interfaces() = 0;
  // Calls on_event, on a thread of its own, after each connection,
  // disconnection or roam of any interface.
  virtual Result<std::unique_ptr<WifiWatch>> Watch(std::function<void()> on_event) = 0;
};

// The kernel's wireless configuration interface (nl80211). Fails when the
// kernel has none.
Result<std::shared_ptr<Wifi>> OpenWifi();

namespace nl80211 {

// Decoders of single nl80211 messages (netlink header included), for the
// backend and its tests.
std::optional<WifiInterface> ParseInterface(const void* message, size_t length);
// The BSS of a scan-dump message when the interface is associated with it.
std::optional<WifiConnection> ParseAssociatedBss(const void* message, size_t length);
// Whether an event of the "mlme" group changes the association.
bool IsAssociationEvent(const void* message, size_t length);

}  // namespace nl80211

}  // namespace tarvo::platform
