/*
 * Points the desktop's HTTP and HTTPS proxy entries at a local server and later restores what was
 * there. Enable saves the settings it finds, and Disable compares the store with `Ours` to decide
 * whether a restore is still due. One mutex covers each read, compare and write.
 */
#include "engine/common/settings/system_proxy.h"

namespace corvane::settings {

DesktopSystemProxy::DesktopSystemProxy(Socksaddr server, bool support_socks,
                                       std::shared_ptr<tarvo::platform::DesktopProxyStore> store)
    : server_(std::move(server)), support_socks_(support_socks), store_(std::move(store)) {}

std::string DesktopSystemProxy::ServerText() const { return "http://" + server_.String(); }

tarvo::platform::DesktopProxySettings DesktopSystemProxy::Ours() const {
  tarvo::platform::DesktopProxySettings s;
  s.mode = "manual";
  s.http_host = server_.AddrString();
  s.http_port = server_.port;
  s.https_host = s.http_host;
  s.https_port = s.http_port;
  return s;
}

Error DesktopSystemProxy::Enable() {
  std::lock_guard lock(mu_);
  auto current = store_->Read();
  if (!current) return Wrap(current.error(), "read proxy settings");
  if (Error err = store_->Write(Ours())) return Wrap(err, "write proxy settings");
  // A second Enable must not take our own values for the user's.
  if (!(*current == Ours()) || !found_) found_ = *current;
  is_enabled_ = true;
  return Error();
}

Error DesktopSystemProxy::Disable() {
  std::lock_guard lock(mu_);
  auto current = store_->Read();
  if (!current) return Wrap(current.error(), "read proxy settings");
  // Any difference from our values means someone else changed the setting, so nothing is written,
  // but the saved copy and the flag are still cleared.
  if (*current == Ours()) {
    tarvo::platform::DesktopProxySettings back;
    // Without a saved copy, as when our values were already there before any Enable, the proxy is
    // just switched off.
    if (found_) {
      back = *found_;
    } else {
      back = *current;
      back.mode = "none";
    }
    if (Error err = store_->Write(back)) return Wrap(err, "write proxy settings");
  }
  // A failed write returns before this point, so Disable can be retried.
  found_.reset();
  is_enabled_ = false;
  return Error();
}

bool DesktopSystemProxy::IsEnabled() {
  std::lock_guard lock(mu_);
  return is_enabled_;
}

Result<std::shared_ptr<SystemProxy>> NewSystemProxy(Socksaddr listen, bool support_socks) {
  // Port 0 is refused, so callers must pass the port actually bound.
  if (!listen.IsIP() || listen.port == 0) return Error::New("invalid listen address " + listen.String());
  if (listen.addr.IsUnspecified()) listen = Socksaddr(*IPAddr::Parse("127.0.0.1"), listen.port);
  return std::shared_ptr<SystemProxy>(
      std::make_shared<DesktopSystemProxy>(listen, support_socks, tarvo::platform::NewDesktopProxyStore()));
}

}  // namespace corvane::settings
