#pragma once
// The "trojan" outbound: every flow is a Trojan connection to the server
// (through the V2Ray transport, else TLS, else plain TCP) whose request
// leaves with the first data; with multiplexing, the flows are streams of
// pooled Trojan connections instead.
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/router.h"
#include "engine/adapter/v2ray.h"
#include "engine/common/mux/outbound.h"
#include "engine/log/logger.h"
#include "engine/protocol/trojan/options.h"
#include "engine/transport/trojan/protocol.h"

namespace corvane::trojan {

class Outbound final : public adapter::OutboundWithMultiplex,
                       public adapter::InterfaceUpdateListener,
                       public adapter::Lifecycle {
 public:
  static Result<std::shared_ptr<Outbound>> New(const ContextPtr& ctx, adapter::RouterPtr router,
                                               std::shared_ptr<log::ContextLogger> logger,
                                               const std::string& tag, const TrojanOutboundOptions& options);

  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "trojan"; }
  std::vector<std::string> Dependencies() const override { return dependencies_; }
  std::vector<std::string> Network() const override { return network_; }
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                          Socksaddr destination) override;
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                   Socksaddr destination) override;
  bool MultiplexEnabled() const override { return dialer_->MultiplexEnabled(); }
  // The transport's shared connections and the multiplexed ones go; later
  // flows open new ones.
  void InterfaceUpdated() override;
  Error Start(adapter::StartStage) override { return Error(); }
  Error Close() override;

 private:
  class TrojanDialer;
  Outbound() = default;

  std::string tag_;
  std::vector<std::string> dependencies_;
  std::vector<std::string> network_;
  adapter::V2RayClientTransportPtr transport_;
  std::shared_ptr<mux::OutboundDialer> dialer_;
};

}  // namespace corvane::trojan
