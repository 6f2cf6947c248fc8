#pragma once
// The "redirect" and "tproxy" inbounds: connections and datagrams that the
// firewall diverted to a local port, routed to the destination the client
// addressed. "redirect" asks the socket for it (nftables redirect, TCP only);
// "tproxy" reads it from the transparent socket's local address or from the
// datagram's control data, and sends UDP replies from that address.
#include <memory>
#include <span>
#include <string>

#include "engine/adapter/adapter.h"
#include "engine/adapter/handler.h"
#include "engine/common/listener/listener.h"
#include "engine/common/udpnat/udpnat.h"
#include "engine/log/logger.h"
#include "engine/protocol/common/listener_inbound.h"
#include "engine/protocol/redirect/options.h"

namespace corvane::redirect {

class Redirect final : public common::ListenerInbound,
                       public adapter::ConnectionHandlerEx,
                       public std::enable_shared_from_this<Redirect> {
 public:
  static Result<std::shared_ptr<Redirect>> New(ContextPtr ctx,
                                               std::shared_ptr<adapter::ConnectionRouterEx> router,
                                               std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                               RedirectInboundOptions options);
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "redirect"; }
  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                       adapter::OnClose on_close) override;

 private:
  Redirect() = default;
  std::string tag_;
  std::shared_ptr<adapter::ConnectionRouterEx> router_;
  std::shared_ptr<log::ContextLogger> logger_;
};

class TProxy final : public common::ListenerInbound,
                     public adapter::ConnectionHandlerEx,
                     public adapter::OOBPacketHandlerEx,
                     public udpnat::Handler,
                     public std::enable_shared_from_this<TProxy> {
 public:
  static Result<std::shared_ptr<TProxy>> New(ContextPtr ctx,
                                             std::shared_ptr<adapter::ConnectionRouterEx> router,
                                             std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                             TProxyInboundOptions options);
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "tproxy"; }
  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                       adapter::OnClose on_close) override;
  void NewPacketEx(adapter::PacketBuffer buffer, std::vector<uint8_t> oob, Socksaddr source) override;
  void NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr source,
                             Socksaddr destination, adapter::OnClose on_close) override;

 private:
  TProxy() = default;
  udpnat::Prepared PreparePacketConnection(const Socksaddr& source, const Socksaddr& destination);

  ContextPtr ctx_;
  std::string tag_;
  std::shared_ptr<adapter::ConnectionRouterEx> router_;
  std::shared_ptr<log::ContextLogger> logger_;
};

}  // namespace corvane::redirect
