/*
 * Declares an endpoint that is both an outbound into a WireGuard tunnel and a handler for flows
 * that peers open through it. The factory returns it fully configured, and the Start stages then
 * bring up the transport endpoint it owns. Dials and address preference depend on a shared flag
 * that is set at the end of the start and cleared on close. Peer flows take the other way, to a
 * router that is referenced weakly.
 */
#pragma once
// The "wireguard" endpoint: an outbound through our WireGuard device's
// tunnel, started in the engine's stages.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/registry.h"
#include "engine/common/tun/tun.h"
#include "engine/log/logger.h"
#include "engine/protocol/wireguard/options.h"
#include "engine/transport/wireguard/endpoint.h"

namespace corvane::dialer {
// A forward declaration is enough here: a shared_ptr member does not need the complete type, and
// the dialer's header stays out of this one.
class DialerDNSRouter;
}

namespace corvane::wireguard {

class Endpoint final : public adapter::Endpoint,
                       public adapter::OutboundWithPreferredRoutes,
                       public tun::Handler,
                       public std::enable_shared_from_this<Endpoint> {
 public:
  // The only way to make an endpoint, as the constructor is private; on success `endpoint_` is
  // set, which the other methods rely on without a check.
  static Result<std::shared_ptr<Endpoint>> New(const ContextPtr& ctx, adapter::RouterPtr router,
                                               adapter::LoggerPtr logger, const std::string& tag,
                                               const WireGuardEndpointOptions& options);

  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "wireguard"; }
  std::vector<std::string> Dependencies() const override { return dependencies_; }
  std::vector<std::string> Network() const override { return {"tcp", "udp", "icmp"}; }

  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  boost::asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                                 Socksaddr destination) override;
  boost::asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                          Socksaddr destination) override;

  // Flows that peers open through the tunnel, asked about and handed over
  // by the tunnel device's stack.
  boost::asio::awaitable<Result<adapter::DirectRouteDestinationPtr>> PrepareConnection(
      std::string network, Socksaddr source, Socksaddr destination,
      adapter::DirectRouteContextPtr route_context, std::chrono::nanoseconds timeout) override;
  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source, Socksaddr destination,
                       adapter::OnClose on_close) override;
  void NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr source,
                             Socksaddr destination, adapter::OnClose on_close) override;

  // Peers are chosen by their allowed address ranges, so a name alone says nothing about whether
  // the tunnel can reach it.
  bool PreferredDomain(const std::string&) const override { return false; }
  bool PreferredAddress(const IPAddr& address) const override;

 private:
  Endpoint() = default;
  boost::asio::awaitable<Result<std::vector<IPAddr>>> Resolve(const ContextPtr& ctx,
                                                              const std::string& domain);

  adapter::InboundContext FlowMetadata(const Socksaddr& source, const Socksaddr& destination) const;
  // The prefix of the endpoint's own addresses holding `ip`, if any.
  const Prefix* LocalPrefix(const IPAddr& ip) const;

  std::string tag_;
  // Holds the detour's tag when one is configured, and is otherwise empty.
  std::vector<std::string> dependencies_;
  // Weak: the router reaches this endpoint through the outbound manager.
  std::weak_ptr<adapter::Router> router_;
  adapter::LoggerPtr logger_;
  // Null when the context offers no DNS router; domain destinations then fail with an error.
  std::shared_ptr<dialer::DialerDNSRouter> dns_router_;
  std::vector<Prefix> local_addresses_;
  std::unique_ptr<transport::wireguard::Endpoint> endpoint_;
  // Atomic because the start runs on a thread of its own while dials on the engine's threads read
  // the flag.
  std::atomic<bool> started_{false};
};

}  // namespace corvane::wireguard
