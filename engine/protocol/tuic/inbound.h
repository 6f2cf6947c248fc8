#pragma once
// The "tuic" inbound: a TUIC server on a UDP port whose authenticated relays
// and associations become the router's flows; relays to the UDP-over-TCP
// name become UDP flows.

#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/handler.h"
#include "engine/common/listener/listener.h"
#include "engine/log/logger.h"
#include "engine/protocol/tuic/options.h"
#include "engine/vellquic/tls.h"
#include "engine/vellquic/tuic/server.h"

namespace corvane::tuic {

class Inbound final : public adapter::Inbound,
                      public vellquic::tuic::ServerHandler,
                      public std::enable_shared_from_this<Inbound> {
 public:
  static Result<std::shared_ptr<Inbound>> New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              TUICInboundOptions options);

  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "tuic"; }
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source, Socksaddr destination,
                       adapter::OnClose on_close) override;
  void NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr source,
                             Socksaddr destination, adapter::OnClose on_close) override;

  Socksaddr LocalAddr() const { return local_addr_; }

 private:
  Inbound() = default;
  adapter::InboundContext Announce(const ContextPtr& ctx, const char* network, const char* kind,
                                   const Socksaddr& source, const Socksaddr& destination) const;

  std::string tag_;
  std::shared_ptr<adapter::ConnectionRouterEx> router_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<listener::Listener> listener_;
  std::shared_ptr<vellquic::ServerTLSConfig> tls_config_;
  std::shared_ptr<vellquic::tuic::Service> service_;
  std::vector<std::string> user_names_;
  std::string detour_;
  Socksaddr origin_;
  Socksaddr local_addr_;
};

}  // namespace corvane::tuic
