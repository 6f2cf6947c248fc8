/*
 * Declares an outbound that is built only through NewOutbound, which fills the private fields as a
 * friend, and that learns its own prefixes later in Start. After that only the prefix list
 * changes, by atomic replacement, so dialing methods can read the fields while Start runs. Callers
 * holding just a destination use DialContext or ListenPacket; those that have resolved addresses
 * use the parallel and serial forms.
 */
#pragma once
// The "direct" outbound: opens destinations itself through its dialer and
// refuses those inside the engine's own tunnel adapter range.

#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/registry.h"
#include "engine/common/dialer/dialer.h"
#include "engine/option/dial.h"

namespace corvane::direct {

using dialer::Awaitable;

// One object serves several roles: the generic outbound, the lifecycle, echo routing and the two
// dialer interfaces. The first two bases are virtual, so an object that reaches them by several
// paths still has one of each.
class Outbound final : public virtual adapter::Outbound,
                       public virtual adapter::Lifecycle,
                       public adapter::DirectRouteOutbound,
                       public dialer::ParallelNetworkDialer,
                       public dialer::DirectDialer {
 public:
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "direct"; }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::vector<std::string> Network() const override { return {"tcp", "udp", "icmp"}; }

  Awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                    Socksaddr destination) override;
  Awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination) override;
  Error Start(adapter::StartStage stage) override;
  // Nothing to shut down here: the members are released with the object.
  Error Close() override { return {}; }

  // Not an override, but a convenience that calls DialParallelNetwork with the configured delay.
  Awaitable<Result<adapter::StreamPtr>> DialParallel(ContextPtr ctx, std::string network,
                                                     Socksaddr destination, std::vector<IPAddr> addresses);
  Awaitable<Result<adapter::StreamPtr>> DialParallelNetwork(
      ContextPtr ctx, std::string network, Socksaddr destination, std::vector<IPAddr> addresses,
      std::optional<dialer::NetworkStrategy> strategy, std::vector<dialer::InterfaceType> interface_type,
      std::vector<dialer::InterfaceType> fallback_interface_type, dialer::Duration fallback_delay) override;
  Awaitable<Result<Listened>> ListenSerialNetworkPacket(
      ContextPtr ctx, Socksaddr destination, std::vector<IPAddr> addresses,
      std::optional<dialer::NetworkStrategy> strategy, std::vector<dialer::InterfaceType> interface_type,
      std::vector<dialer::InterfaceType> fallback_interface_type, dialer::Duration fallback_delay) override;
  // Fixed at construction from the dial options, so it does not depend on Start.
  bool IsEmpty() const override { return is_empty_; }
  // An echo flow of a TUN client, carried by an ICMP socket made as the
  // dialer makes its sockets (bound to the same interface, marked alike).
  Result<adapter::DirectRouteDestinationPtr> NewDirectRouteConnection(const adapter::InboundContext& metadata,
                                                                      adapter::DirectRouteContextPtr route_context,
                                                                      std::chrono::nanoseconds timeout) override;

  // The own-adapter prefixes the guard uses.
  std::vector<Prefix> MyAddresses() const;

 private:
  friend Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr&, adapter::RouterPtr,
                                                       adapter::LoggerPtr, const std::string&,
                                                       const option::DirectOutboundOptions&);
  // The guard itself; false as long as no prefixes are known.
  bool IsMyLoopbackAddress(const std::vector<IPAddr>& addresses) const;
  // Looks up through the service in `ctx_`, not in the call's own context, which is only passed
  // along to the query.
  Awaitable<Result<std::vector<IPAddr>>> Resolve(const ContextPtr& ctx, const Socksaddr& destination);

  std::string tag_;
  ContextPtr ctx_;
  adapter::LoggerPtr logger_;
  // Null when the context offers no network manager; the prefix list then stays unset and the
  // guard inactive.
  std::shared_ptr<dialer::DialerNetworkManager> network_;
  // Outermost dialer layer. Resolve expects it to be the resolving one, while echo flows unwrap it
  // down to the socket dialer.
  std::shared_ptr<adapter::Dialer> dialer_;
  option::DomainStrategy domain_strategy_ = option::DomainStrategy::kAsIs;
  dialer::Duration fallback_delay_{};
  bool is_empty_ = false;
  // Access it only with std::atomic_load and std::atomic_store: a plain read could race with
  // Start.
  std::shared_ptr<const std::vector<Prefix>> my_addresses_;  // atomically replaced
};

Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr& ctx, adapter::RouterPtr router,
                                              adapter::LoggerPtr logger, const std::string& tag,
                                              const option::DirectOutboundOptions& options);

}  // namespace corvane::direct
