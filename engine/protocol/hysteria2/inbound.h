#pragma once
// The "hysteria2" inbound: a Hysteria2 server on a UDP port whose
// authenticated streams and UDP sessions become the router's flows. Anything
// else that speaks HTTP/3 to it meets the configured masquerade.
#include <memory>
#include <string>

#include "engine/adapter/adapter.h"
#include "engine/log/logger.h"
#include "engine/protocol/common/quic_inbound.h"
#include "engine/protocol/hysteria2/options.h"
#include "engine/vellquic/hysteria2/server.h"

namespace corvane::hysteria2 {

class Inbound final : public common::QuicInbound {
 public:
  static Result<std::shared_ptr<Inbound>> New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              Hysteria2InboundOptions options);

  const std::shared_ptr<vellquic::hysteria2::Service>& service() const { return service_; }

 private:
  Inbound() : QuicInbound("hysteria2") {}
  Error Serve() override;
  Error CloseService() override { return service_->Close(); }

  std::shared_ptr<vellquic::hysteria2::Service> service_;
};

}  // namespace corvane::hysteria2
