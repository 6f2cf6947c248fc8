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
#include "engine/adapter/registry.h"
#include "engine/adapter/router.h"
#include "engine/common/listener/listener.h"
#include "engine/common/udpnat/listener_inbound.h"
#include "engine/common/udpnat/udpnat.h"
#include "engine/log/logger.h"
#include "engine/option/dial.h"
#include "engine/option/types.h"

namespace corvane::redirect {

struct RedirectInboundOptions : option::Record, option::ListenOptionsHolder {
  void Fields(option::FieldVisitor& v) override { v.Embed(listen); }
};

struct TProxyInboundOptions : option::Record, option::ListenOptionsHolder {
  option::NetworkList network;
  void Fields(option::FieldVisitor& v) override {
    v.Embed(listen);
    v.Field("network", network);
  }
};

// The destination a redirected TCP connection addressed, asked of its socket.
Result<Socksaddr> GetOriginalDestination(int fd);
// The destination a datagram addressed, from its control data (the socket must
// ask for it with IP_RECVORIGDSTADDR / IPV6_RECVORIGDSTADDR).
Result<Socksaddr> GetDestinationFromControl(std::span<const uint8_t> control);

class Redirect final : public udpnat::ListenerInbound,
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

class TProxy final : public udpnat::ListenerInbound,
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

// Registers the "redirect" and "tproxy" inbound types.
void RegisterInbounds(adapter::InboundRegistry& registry);

}  // namespace corvane::redirect
