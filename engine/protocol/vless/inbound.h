#pragma once
// The "vless" inbound: VLESS clients on a TCP listener or a V2Ray
// transport, optionally under TLS; their streams and UDP flows go to the
// router under the user's name.
#include <memory>
#include <string>

#include "engine/protocol/common/v2ray_inbound.h"
#include "engine/protocol/vless/options.h"
#include "engine/transport/vless/service.h"

namespace corvane::vless {

class Inbound final : public common::V2RayInbound {
 public:
  static Result<std::shared_ptr<Inbound>> New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              VLESSInboundOptions options);

 private:
  Inbound() : V2RayInbound({"vless"}) {}
  boost::asio::awaitable<Error> ServeProtocol(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source,
                                              adapter::OnClose on_close) override {
    return service_->NewConnection(std::move(ctx), std::move(conn), source, std::move(on_close));
  }
  std::optional<int> UserOf(const ContextPtr& ctx) const override { return UserFromContext(ctx); }
  adapter::PacketConnPtr TakePacketAddress(const adapter::PacketConnPtr& conn,
                                           adapter::InboundContext& metadata) const override {
    return vless::TakePacketAddress(conn, metadata.destination);
  }

  std::unique_ptr<Service> service_;
};

}  // namespace corvane::vless
