#pragma once
// The desktop's proxy setting: where programs of the user's session send web
// traffic. The engine points it at a local inbound and puts it back later.

#include <memory>
#include <string>

#include "base/error.h"

namespace tarvo::platform {

// The part of the setting a proxy program changes; the ignore list and any
// other key are left as the user has them.
struct DesktopProxySettings {
  std::string mode;  // "none", "manual", "auto"
  std::string http_host;
  int http_port = 0;
  std::string https_host;
  int https_port = 0;
  friend bool operator==(const DesktopProxySettings&, const DesktopProxySettings&) = default;
};

class DesktopProxyStore {
 public:
  virtual ~DesktopProxyStore() = default;
  virtual Result<DesktopProxySettings> Read() = 0;
  // Written as a whole and flushed to the settings backend before it returns.
  virtual Error Write(const DesktopProxySettings& settings) = 0;
};

// The session's settings store. Reads and writes fail when the desktop has no
// proxy schema installed, or when only a store that keeps nothing past this
// process is available.
std::shared_ptr<DesktopProxyStore> NewDesktopProxyStore();

}  // namespace tarvo::platform
