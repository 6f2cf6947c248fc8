#pragma once
// The "hysteria2" outbound: every TCP flow is a stream and every UDP flow a
// session of one shared, authenticated QUIC connection to the server. The
// protocol itself is the client's; this is the engine's face of it.
#include <memory>
#include <string>

#include "engine/adapter/adapter.h"
#include "engine/adapter/registry.h"
#include "engine/protocol/common/quic_outbound.h"
#include "engine/protocol/hysteria2/options.h"
#include "engine/vellquic/hysteria2/client.h"

namespace corvane::hysteria2 {

namespace asio = boost::asio;

// A name destination travels to the server as the name: the server resolves
// it. When the interface changes, flows on the connection made over the old
// one fail, and the next dial authenticates anew.
class Outbound final : public common::QuicClientOutbound<vellquic::hysteria2::Client> {
 private:
  friend Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr&, adapter::RouterPtr,
                                                       adapter::LoggerPtr, const std::string&,
                                                       const Hysteria2OutboundOptions&);
  Outbound();
  // One UDP session; destination names the flow in the log only.
  asio::awaitable<Result<adapter::DatagramSocketPtr>> OpenSession(ContextPtr ctx,
                                                                  Socksaddr destination) override;
};

Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr& ctx, adapter::RouterPtr router,
                                              adapter::LoggerPtr logger, const std::string& tag,
                                              const Hysteria2OutboundOptions& options);

}  // namespace corvane::hysteria2
