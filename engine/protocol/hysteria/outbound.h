#pragma once
// The "hysteria" outbound: every TCP flow is a stream and every UDP flow a
// session of one shared Hysteria (v1) connection to the server.

#include <memory>
#include <string>

#include "engine/adapter/adapter.h"
#include "engine/adapter/registry.h"
#include "engine/protocol/common/quic_outbound.h"
#include "engine/protocol/hysteria/options.h"
#include "engine/vellquic/hysteria/v1/client.h"

namespace corvane::hysteria {

namespace asio = boost::asio;

// The connection made over the old interface goes ("network changed") when
// it changes; the next dial makes a new one.
class Outbound final : public common::QuicClientOutbound<vellquic::hysteria::Client> {
 private:
  friend Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr&, adapter::RouterPtr,
                                                       adapter::LoggerPtr, const std::string&,
                                                       const HysteriaOutboundOptions&);
  Outbound() : QuicClientOutbound("hysteria", adapter::ErrClosed()) {}
  asio::awaitable<Result<adapter::DatagramSocketPtr>> OpenSession(ContextPtr ctx,
                                                                  Socksaddr destination) override;
};

Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr& ctx, adapter::RouterPtr router,
                                              adapter::LoggerPtr logger, const std::string& tag,
                                              const HysteriaOutboundOptions& options);

}  // namespace corvane::hysteria
