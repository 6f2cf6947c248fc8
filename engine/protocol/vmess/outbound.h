#pragma once
// The "vmess" outbound: streams and UDP flows through one VMess server
// (over the V2Ray transport, else TLS, else plain TCP); UDP travels as the
// plain UDP command, in the packet-address framing or as XUDP.
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/router.h"
#include "engine/adapter/v2ray.h"
#include "engine/common/mux/outbound.h"
#include "engine/log/logger.h"
#include "engine/protocol/vmess/options.h"

namespace corvane::vmess {

// "security" as the codec takes it: empty is "auto", and "auto" over TLS
// is "zero".
std::string SettleSecurity(const std::string& security, bool tls);

class Outbound final : public adapter::OutboundWithMultiplex,
                       public adapter::InterfaceUpdateListener,
                       public adapter::Lifecycle {
 public:
  static Result<std::shared_ptr<Outbound>> New(const ContextPtr& ctx, adapter::RouterPtr router,
                                               std::shared_ptr<log::ContextLogger> logger,
                                               const std::string& tag, const VMessOutboundOptions& options);

  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "vmess"; }
  std::vector<std::string> Dependencies() const override { return dependencies_; }
  std::vector<std::string> Network() const override { return network_; }
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                          Socksaddr destination) override;
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                   Socksaddr destination) override;
  bool MultiplexEnabled() const override { return dialer_->MultiplexEnabled(); }
  void InterfaceUpdated() override;
  Error Start(adapter::StartStage) override { return Error(); }
  Error Close() override;

 private:
  class VMessDialer;
  Outbound() = default;

  std::string tag_;
  std::vector<std::string> dependencies_;
  std::vector<std::string> network_;
  adapter::V2RayClientTransportPtr transport_;
  std::shared_ptr<mux::OutboundDialer> dialer_;
};

}  // namespace corvane::vmess
