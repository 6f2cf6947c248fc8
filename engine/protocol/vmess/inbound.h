#pragma once
// The "vmess" inbound: VMess clients on a TCP listener or a V2Ray
// transport, optionally under TLS; their streams and UDP flows go to the
// router under the user's name.
#include <memory>
#include <string>

#include "engine/protocol/common/v2ray_inbound.h"
#include "engine/protocol/vmess/options.h"
#include "engine/transport/vless/protocol.h"
#include "engine/transport/vmess/service.h"

namespace corvane::vmess {

class Inbound final : public common::V2RayInbound {
 public:
  static Result<std::shared_ptr<Inbound>> New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              VMessInboundOptions options);

 private:
  Inbound() : V2RayInbound({"vmess"}) {}
  boost::asio::awaitable<Error> ServeProtocol(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source,
                                              adapter::OnClose on_close) override {
    return service_->NewConnection(std::move(ctx), std::move(conn), source, std::move(on_close));
  }
  std::optional<int> UserOf(const ContextPtr& ctx) const override { return UserFromContext(ctx); }
  // The legacy-key refresh.
  Error StartCodec(const boost::asio::any_io_executor& executor) override { return service_->Start(executor); }
  Error CloseCodec() override { return service_->Close(); }
  adapter::PacketConnPtr TakePacketAddress(const adapter::PacketConnPtr& conn,
                                           adapter::InboundContext& metadata) const override {
    return vless::TakePacketAddress(conn, metadata.destination);
  }

  std::unique_ptr<Service> service_;
};

}  // namespace corvane::vmess
