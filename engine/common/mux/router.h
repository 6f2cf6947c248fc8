#pragma once
// The server side for an inbound: a stream to the multiplex destination is a
// multiplexed connection whose streams are routed one by one; every other
// flow goes to the inbound's router unchanged.

#include <memory>

#include "engine/adapter/handler.h"
#include "engine/common/mux/mux.h"
#include "engine/common/mux/options.h"
#include "engine/log/logger.h"

namespace corvane::mux {

class Router final : public adapter::ConnectionRouterEx, public std::enable_shared_from_this<Router> {
 public:
  Router(std::shared_ptr<adapter::ConnectionRouterEx> router, std::shared_ptr<log::ContextLogger> logger,
         ServerSettings settings);

  Error RouteConnection(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata) override;
  void RouteConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                         adapter::OnClose on_close) override;
  Error RoutePacketConnection(ContextPtr ctx, adapter::PacketConnPtr conn,
                              adapter::InboundContext metadata) override;
  void RoutePacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                               adapter::OnClose on_close) override;

 private:
  std::shared_ptr<adapter::ConnectionRouterEx> router_;
  std::shared_ptr<log::ContextLogger> logger_;
  ServerSettings settings_;
};

// The given router itself when multiplexing is off.
Result<std::shared_ptr<adapter::ConnectionRouterEx>> NewRouterWithOptions(
    std::shared_ptr<adapter::ConnectionRouterEx> router, std::shared_ptr<log::ContextLogger> logger,
    const InboundMultiplexOptions& options);

}  // namespace corvane::mux
