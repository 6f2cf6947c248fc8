#pragma once
// The desktop's proxy setting, pointed at a local inbound while it runs.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/common/error.h"
#include "engine/common/netaddr.h"
#include "platform/desktop_proxy.h"

namespace corvane::settings {

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  virtual Error Disable() = 0;
  virtual Error Enable() = 0;
  virtual bool IsEnabled() = 0;
};

class DesktopSystemProxy final : public SystemProxy {
 public:
  // `support_socks` is carried for desktops whose setting can name a SOCKS
  // proxy; the session's HTTP and HTTPS entries take the mixed port as well.
  DesktopSystemProxy(Socksaddr server, bool support_socks,
                     std::shared_ptr<tarvo::platform::DesktopProxyStore> store);

  // Points the HTTP and HTTPS entries at the server, remembering what they
  // held; `IsEnabled` changes only when the write took.
  Error Enable() override;
  // Puts back what Enable found, unless the user changed the setting since:
  // then theirs stays.
  Error Disable() override;
  bool IsEnabled() override;

  // "http://" and the server's address, as proxy URLs name it.
  std::string ServerText() const;

 private:
  tarvo::platform::DesktopProxySettings Ours() const;

  Socksaddr server_;
  bool support_socks_;
  std::shared_ptr<tarvo::platform::DesktopProxyStore> store_;
  std::mutex mu_;
  bool is_enabled_ = false;
  std::optional<tarvo::platform::DesktopProxySettings> found_;
};

// The proxy for a listener bound to `listen`: an unspecified address is
// reached at 127.0.0.1.
Result<std::shared_ptr<SystemProxy>> NewSystemProxy(Socksaddr listen, bool support_socks);

}  // namespace corvane::settings
