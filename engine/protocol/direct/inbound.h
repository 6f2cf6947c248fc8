#pragma once
// The "direct" inbound: plain TCP connections and UDP datagrams on a local
// port, routed to the address they arrived at or to a configured override
// (a port forwarder). Each UDP client becomes one flow of a NAT table.
#include <memory>
#include <string>

#include "engine/adapter/adapter.h"
#include "engine/adapter/handler.h"
#include "engine/common/listener/listener.h"
#include "engine/common/udpnat/udpnat.h"
#include "engine/log/logger.h"
#include "engine/protocol/common/listener_inbound.h"
#include "engine/protocol/direct/options.h"

namespace corvane::direct {

class Inbound final : public common::ListenerInbound,
                      public adapter::ConnectionHandlerEx,
                      public adapter::PacketHandlerEx,
                      public udpnat::Handler,
                      public std::enable_shared_from_this<Inbound> {
 public:
  enum Override { kOverrideNone = 0, kOverrideAddressPort = 1, kOverrideAddress = 2, kOverridePort = 3 };

  static Result<std::shared_ptr<Inbound>> New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              DirectInboundOptions options);

  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "direct"; }

  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                       adapter::OnClose on_close) override;
  void NewPacketEx(adapter::PacketBuffer buffer, Socksaddr source) override;
  void NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr source,
                             Socksaddr destination, adapter::OnClose on_close) override;

  // The destination a flow arriving at `local` is routed to.
  Socksaddr ApplyOverride(Socksaddr local) const;

 private:
  Inbound() = default;
  udpnat::Prepared PreparePacketConnection(const Socksaddr& source);

  ContextPtr ctx_;
  std::string tag_;
  std::shared_ptr<adapter::ConnectionRouterEx> router_;
  std::shared_ptr<log::ContextLogger> logger_;
  Override override_option_ = kOverrideNone;
  Socksaddr override_destination_;
  std::string detour_;
};

}  // namespace corvane::direct
