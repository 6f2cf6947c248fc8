#pragma once
// The "socks" inbound: SOCKS4, SOCKS4a and SOCKS5 on one TCP port.
#include <memory>
#include <string>

#include "engine/adapter/router.h"
#include "engine/common/listener/listener.h"
#include "engine/protocol/socks/options.h"
#include "engine/protocol/socks/server.h"

namespace corvane::socks {

class Inbound : public adapter::TCPInjectableInbound, public std::enable_shared_from_this<Inbound> {
 public:
  static Result<std::shared_ptr<Inbound>> New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              const SocksInboundOptions& options);
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "socks"; }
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
  ServerConfig config_;
};

// The two hand-over steps every proxy inbound shares: log the flow and pass
// it to the router.
void RouteUserConnection(adapter::ConnectionRouterEx& router, log::ContextLogger& logger,
                         const std::string& tag, const std::string& type, ContextPtr ctx,
                         adapter::StreamPtr conn, adapter::InboundContext metadata,
                         adapter::OnClose on_close);
void RouteUserPacketConnection(adapter::ConnectionRouterEx& router, log::ContextLogger& logger,
                               const std::string& tag, const std::string& type, ContextPtr ctx,
                               adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                               adapter::OnClose on_close);
// Logs a failed handshake: closed and canceled connections at debug level.
void LogConnectionError(log::ContextLogger& logger, const ContextPtr& ctx, const Socksaddr& source,
                        const Error& err, bool closed_at_debug = true);

}  // namespace corvane::socks
