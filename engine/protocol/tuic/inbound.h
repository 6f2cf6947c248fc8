#pragma once
// The "tuic" inbound: a TUIC server on a UDP port whose authenticated relays
// and associations become the router's flows; relays to the UDP-over-TCP
// name become UDP flows.

#include <memory>
#include <string>

#include "engine/adapter/adapter.h"
#include "engine/log/logger.h"
#include "engine/protocol/common/quic_inbound.h"
#include "engine/protocol/tuic/options.h"
#include "engine/vellquic/tuic/server.h"

namespace corvane::tuic {

class Inbound final : public common::QuicInbound {
 public:
  static Result<std::shared_ptr<Inbound>> New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              TUICInboundOptions options);

 private:
  Inbound() : QuicInbound("tuic") {}
  Error Serve() override;
  Error CloseService() override { return service_->Close(); }

  std::shared_ptr<vellquic::tuic::Service> service_;
};

}  // namespace corvane::tuic
