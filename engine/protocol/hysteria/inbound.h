#pragma once
// The "hysteria" inbound: a Hysteria (v1) server on a UDP port whose
// authenticated streams and UDP sessions become the router's flows.

#include <memory>
#include <string>

#include "engine/adapter/adapter.h"
#include "engine/log/logger.h"
#include "engine/protocol/common/quic_inbound.h"
#include "engine/protocol/hysteria/options.h"
#include "engine/vellquic/hysteria/v1/server.h"

namespace corvane::hysteria {

class Inbound final : public common::QuicInbound {
 public:
  static Result<std::shared_ptr<Inbound>> New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              HysteriaInboundOptions options);

  const std::shared_ptr<vellquic::hysteria::Service>& service() const { return service_; }

 private:
  Inbound() : QuicInbound("hysteria") {}
  Error Serve() override;
  Error CloseService() override { return service_->Close(); }

  std::shared_ptr<vellquic::hysteria::Service> service_;
};

}  // namespace corvane::hysteria
