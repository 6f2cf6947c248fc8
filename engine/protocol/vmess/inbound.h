#pragma once
// The "vmess" inbound: VMess clients on a TCP listener or a V2Ray
// transport, optionally under TLS; their streams and UDP flows go to the
// router under the user's name.
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/handler.h"
#include "engine/adapter/v2ray.h"
#include "engine/common/listener/listener.h"
#include "engine/common/tls/config.h"
#include "engine/log/logger.h"
#include "engine/protocol/vmess/options.h"
#include "engine/transport/vmess/service.h"

namespace corvane::vmess {

class Inbound final : public adapter::TCPInjectableInbound, public std::enable_shared_from_this<Inbound> {
 public:
  static Result<std::shared_ptr<Inbound>> New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              VMessInboundOptions options);

  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "vmess"; }
  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                       adapter::OnClose on_close) override;

  const std::shared_ptr<listener::Listener>& GetListener() const { return listener_; }

 private:
  class TransportHandler;
  Inbound() = default;

  static asio::awaitable<void> Serve(std::shared_ptr<Inbound> self, ContextPtr ctx, adapter::StreamPtr conn,
                                     adapter::InboundContext metadata, adapter::OnClose on_close);
  static asio::awaitable<void> RunTransport(std::shared_ptr<Inbound> self, bool packet, int fd);
  void NewUserConnection(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                         adapter::OnClose on_close);
  void NewUserPacketConnection(ContextPtr ctx, adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                               adapter::OnClose on_close);
  bool TakeUser(const ContextPtr& ctx, adapter::InboundContext& metadata, std::string& label) const;

  ContextPtr ctx_;
  std::string tag_;
  std::string detour_;
  std::shared_ptr<adapter::ConnectionRouterEx> router_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<listener::Listener> listener_;
  std::unique_ptr<Service> service_;
  std::vector<VMessUser> users_;
  tls::ServerConfigPtr tls_;
  adapter::V2RayServerTransportPtr transport_;
};

}  // namespace corvane::vmess
