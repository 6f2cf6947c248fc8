#pragma once
// The "trojan" inbound: Trojan clients on a TCP listener or a V2Ray
// transport, optionally under TLS; their streams and UDP flows go to the
// router under the user's name, and streams that are not Trojan to a
// fallback server chosen by the negotiated ALPN protocol.
#include <map>
#include <memory>
#include <string>

#include "engine/protocol/common/v2ray_inbound.h"
#include "engine/protocol/trojan/options.h"
#include "engine/transport/trojan/service.h"

namespace corvane::trojan {

class Inbound final : public common::V2RayInbound {
 public:
  static Result<std::shared_ptr<Inbound>> New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              TrojanInboundOptions options);

 private:
  Inbound() : V2RayInbound({"trojan", true, "create TLS config"}) {}
  boost::asio::awaitable<Error> ServeProtocol(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source,
                                              adapter::OnClose on_close) override {
    return service_->NewConnection(std::move(ctx), std::move(conn), source, std::move(on_close));
  }
  std::optional<int> UserOf(const ContextPtr& ctx) const override { return UserFromContext(ctx); }
  void FallbackConnection(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                          adapter::OnClose on_close);

  std::unique_ptr<Service> service_;
  Socksaddr fallback_addr_;
  std::map<std::string, Socksaddr> fallback_addr_for_alpn_;
};

}  // namespace corvane::trojan
