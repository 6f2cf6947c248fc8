#pragma once
// The "tuic" outbound: every TCP flow is a stream and every UDP flow a
// session of one shared TUIC connection to the server, or, with
// udp_over_stream, a relay of its own to the UDP-over-TCP name.

#include <memory>
#include <string>

#include "engine/adapter/adapter.h"
#include "engine/adapter/registry.h"
#include "engine/protocol/common/quic_outbound.h"
#include "engine/protocol/tuic/options.h"
#include "engine/vellquic/tuic/client.h"

namespace corvane::tuic {

namespace asio = boost::asio;

// The connection made over the old interface goes ("network changed") when
// it changes; the next dial makes a new one.
class Outbound final : public common::QuicClientOutbound<vellquic::tuic::Client> {
 private:
  friend Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr&, adapter::RouterPtr,
                                                       adapter::LoggerPtr, const std::string&,
                                                       const TUICOutboundOptions&);
  Outbound() : QuicClientOutbound("tuic", adapter::ErrClosed()) {}
  asio::awaitable<Result<adapter::StreamPtr>> DialPackets(ContextPtr ctx, Socksaddr destination) override;
  asio::awaitable<Result<adapter::DatagramSocketPtr>> OpenSession(ContextPtr ctx,
                                                                  Socksaddr destination) override;
  // A relay to the UDP-over-TCP name carrying the flow's datagrams.
  asio::awaitable<Result<adapter::PacketConnPtr>> OpenStreamPackets(ContextPtr ctx, Socksaddr destination,
                                                                    bool connected);

  bool udp_over_stream_ = false;
};

Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr& ctx, adapter::RouterPtr router,
                                              adapter::LoggerPtr logger, const std::string& tag,
                                              const TUICOutboundOptions& options);

}  // namespace corvane::tuic
