#pragma once
// The "http" inbound: an HTTP proxy (CONNECT, upgrade, plain forwarding).
#include <memory>
#include <string>

#include "engine/adapter/handler.h"
#include "engine/common/tls/config.h"
#include "engine/protocol/common/proxy_inbound.h"
#include "engine/protocol/http/options.h"

namespace corvane::http {

class Inbound final : public common::ProxyInbound {
 public:
  static Result<std::shared_ptr<Inbound>> New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              const HTTPMixedInboundOptions& options);

 protected:
  boost::asio::awaitable<Error> Serve(ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn,
                                      adapter::InboundContext metadata, adapter::OnClose on_close,
                                      const common::Handler& handler) override;

 public:
  // The TLS server's file watcher runs from "start" to close.
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

 private:
  Inbound() = default;
  tls::ServerConfigPtr tls_;
};

}  // namespace corvane::http
