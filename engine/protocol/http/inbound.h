#pragma once
// The "http" inbound: an HTTP proxy (CONNECT, upgrade, plain forwarding).
#include <memory>
#include <string>

#include "engine/adapter/router.h"
#include "engine/common/listener/listener.h"
#include "engine/protocol/http/options.h"
#include "engine/protocol/socks/server.h"

namespace corvane::http {

class Inbound : public adapter::TCPInjectableInbound, public std::enable_shared_from_this<Inbound> {
 public:
  static Result<std::shared_ptr<Inbound>> New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              const HTTPMixedInboundOptions& options);
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "http"; }
  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                       adapter::OnClose on_close) override;
  const std::shared_ptr<listener::Listener>& GetListener() const { return listener_; }

 private:
  Inbound() = default;
  std::string tag_;
  std::shared_ptr<adapter::ConnectionRouterEx> router_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<listener::Listener> listener_;
  std::shared_ptr<socks::Authenticator> auth_;
};

}  // namespace corvane::http
