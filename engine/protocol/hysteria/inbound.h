#pragma once
// The "hysteria" inbound: a Hysteria (v1) server on a UDP port whose
// authenticated streams and UDP sessions become the router's flows.

#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/handler.h"
#include "engine/common/listener/listener.h"
#include "engine/log/logger.h"
#include "engine/protocol/hysteria/options.h"
#include "engine/vellquic/hysteria/v1/server.h"
#include "engine/vellquic/tls.h"

namespace corvane::hysteria {

class Inbound final : public adapter::Inbound,
                      public vellquic::hysteria::ServerHandler,
                      public std::enable_shared_from_this<Inbound> {
 public:
  static Result<std::shared_ptr<Inbound>> New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              HysteriaInboundOptions options);

  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "hysteria"; }
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source, Socksaddr destination,
                       adapter::OnClose on_close) override;
  void NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr source,
                             Socksaddr destination, adapter::OnClose on_close) override;

  // The UDP socket's address once started.
  Socksaddr LocalAddr() const { return local_addr_; }
  const std::shared_ptr<vellquic::hysteria::Service>& service() const { return service_; }

 private:
  Inbound() = default;
  // The flow's record, its user by the context's position, and its two
  // log lines; kind is "connection" or "packet connection".
  adapter::InboundContext Announce(const ContextPtr& ctx, const char* network, const char* kind,
                                   const Socksaddr& source, const Socksaddr& destination) const;

  std::string tag_;
  std::shared_ptr<adapter::ConnectionRouterEx> router_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<listener::Listener> listener_;
  std::shared_ptr<vellquic::ServerTLSConfig> tls_config_;
  std::shared_ptr<vellquic::hysteria::Service> service_;
  std::vector<std::string> user_names_;
  std::string detour_;
  Socksaddr origin_;
  Socksaddr local_addr_;
};

}  // namespace corvane::hysteria
