/*
 * Opens TCP, UDP and ICMP echo flows through the dialer built from the outbound's options.
 * NewOutbound checks the options and fills the object; Start later reads the prefixes of the
 * engine's own interfaces and publishes them as one shared list. Each opening method first tests
 * its target against that list, since a connection into the range would come back through the
 * adapter, then fills the context's metadata, logs and delegates to the dialer. Until Start has
 * found a prefix the guard lets everything pass, and names go to the dialer unresolved.
 */
#include "engine/protocol/direct/outbound.h"

#include <boost/asio.hpp>

#include "engine/adapter/inbound_context.h"
#include "engine/adapter/service_map.h"
#include "engine/common/listener/listener.h"
#include "engine/common/tun/icmp.h"
#include "engine/log/id.h"

namespace corvane::direct {
namespace {

// True only when each dial option tested here still has its default. A new option has to be added
// to this list, or an outbound that sets it would still count as empty. `udp_fragment_default`,
// which NewOutbound forces on, is deliberately absent from the test.
bool DialOptionsEmpty(const option::DialerOptions& o) {
  return o.detour.empty() && o.bind_interface.empty() && !o.inet4_bind_address && !o.inet6_bind_address &&
         !o.bind_address_no_port && o.protect_path.empty() && o.routing_mark.value == 0 && !o.reuse_addr &&
         o.netns.empty() && o.connect_timeout.count() == 0 && !o.tcp_fast_open && !o.tcp_multi_path &&
         !o.disable_tcp_keep_alive && o.tcp_keep_alive.count() == 0 &&
         o.tcp_keep_alive_interval.count() == 0 && !o.udp_fragment && !o.domain_resolver &&
         !o.network_strategy && o.network_type.empty() && o.fallback_network_type.empty() &&
         o.fallback_delay.count() == 0 && o.domain_strategy == option::DomainStrategy::kAsIs;
}

// Shared with the dialer and the adapter's echo forwarder, which refuse by route.
using constant::ErrLoopback;

std::string_view Reduce(std::string_view network) { return dialer::BaseNetwork(network); }

}  // namespace

Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr& ctx, adapter::RouterPtr,
                                              adapter::LoggerPtr logger, const std::string& tag,
                                              const option::DirectOutboundOptions& options) {
  // Changed on a copy, so the caller's options stay as they were.
  auto dial = options.dialer;
  dial.udp_fragment_default = true;
  if (!dial.detour.empty()) return Error::New("`detour` is not supported in direct context");
  dialer::Options o;
  o.Context = ctx;
  o.Options = dial;
  o.RemoteIsDomain = true;
  o.DirectOutbound = true;
  auto d = dialer::NewWithOptions(o);
  if (!d) return d.error();
  auto out = std::shared_ptr<Outbound>(new Outbound());
  out->tag_ = tag;
  out->ctx_ = ctx;
  out->logger_ = std::move(logger);
  // May be null when the context has no such service; the users of this field check for it.
  out->network_ = adapter::LookupService<dialer::DialerNetworkManager>(ctx);
  out->dialer_ = *d;
  out->domain_strategy_ = dial.domain_strategy;
  out->fallback_delay_ = dial.fallback_delay;
  out->is_empty_ = DialOptionsEmpty(dial);
  if (options.proxy_protocol != 0)
    return Error::New("Proxy Protocol is deprecated and removed in Corvane 1.6.0");
  return out;
}

// Collects the own-adapter prefixes. It acts in two stages, so if no interface or address is known
// at the first, the second tries again.
Error Outbound::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStatePostStart && stage != adapter::StartStateStarted) return {};
  // The first list that is not empty stays for good; later calls change nothing.
  if (auto cur = std::atomic_load(&my_addresses_); cur && !cur->empty()) return {};
  if (!network_) return {};
  auto names = network_->MyInterfaces();
  if (names.empty()) return {};
  auto finder = network_->InterfaceFinder();
  auto list = std::make_shared<std::vector<Prefix>>();
  for (const auto& name : names) {
    if (!finder) break;
    auto iface = finder(name);
    // An interface the finder does not know is skipped, and the others still count.
    if (!iface) continue;
    list->insert(list->end(), iface->addresses.begin(), iface->addresses.end());
  }
  // The list is complete before it is published and never changed afterwards, so readers on other
  // threads see either the old state or the whole new one without a lock.
  std::atomic_store(&my_addresses_, std::shared_ptr<const std::vector<Prefix>>(list));
  return {};
}

// Returns a copy, empty before Start has stored a list.
std::vector<Prefix> Outbound::MyAddresses() const {
  auto cur = std::atomic_load(&my_addresses_);
  return cur ? *cur : std::vector<Prefix>();
}

bool Outbound::IsMyLoopbackAddress(const std::vector<IPAddr>& addresses) const {
  auto mine = std::atomic_load(&my_addresses_);
  if (!mine) return false;
  for (const auto& prefix : *mine) {
    for (const auto& a : addresses) {
      auto addr = a.Unmap();
      if (prefix.Contains(addr) && !(prefix.addr.Unmap() == addr)) return true;
    }
  }
  return false;
}

// Carries an echo flow past the normal dial path: it finds the socket dialer, applies the same
// guard as the other methods, and hands the forwarder the dialer's settings along with
// `route_context`.
Result<adapter::DirectRouteDestinationPtr> Outbound::NewDirectRouteConnection(
    const adapter::InboundContext& metadata, adapter::DirectRouteContextPtr route_context,
    std::chrono::nanoseconds timeout) {
  auto ctx = log::ContextWithNewID(ctx_);
  std::shared_ptr<dialer::DefaultDialer> socket_dialer;
  // Walks down through the wrapping dialers until one is the plain socket dialer. A layer that
  // cannot name its upstream ends the walk with nothing found.
  for (auto d = dialer_; d && !socket_dialer;) {
    socket_dialer = std::dynamic_pointer_cast<dialer::DefaultDialer>(d);
    auto layer = std::dynamic_pointer_cast<dialer::WithUpstream>(d);
    d = layer ? layer->Upstream() : nullptr;
  }
  if (!socket_dialer) return Error::New("direct route: no socket dialer");
  const IPAddr destination = metadata.destination.addr.Unmap();
  // A destination given as a name has no valid address here and is refused; nothing is resolved
  // for echo flows.
  if (!destination.IsValid()) return Error::New("direct route: destination is not an address");
  // An echo to an address of the adapter's range that is not the adapter's
  // own would be routed back into the adapter and forwarded for ever.
  if (IsMyLoopbackAddress({destination})) return ErrLoopback();
  auto executor = listener::ExecutorFromContext(ctx_);
  if (!executor) return executor.error();
  const dialer::DialRecord& record = socket_dialer->DialerForICMPDestination(destination);
  tun::ICMPForwardOptions o;
  o.source = metadata.source.addr.Unmap();
  // An echo flow has no ports, so its identifier travels in the source port field.
  o.identifier = metadata.source.port;
  o.destination = destination;
  o.netns = record.netns;
  o.timeout = timeout;
  if (network_) o.own_interfaces = network_->MyInterfaces();
  // The lambda owns copies of the controls and strings, because it may run after `record` and the
  // locals here are gone. The network name follows the address family, which the controls receive
  // along with the descriptor.
  o.prepare = [controls = record.controls, network = destination.Is4() ? "ip4:icmp" : "ip6:ipv6-icmp",
               address = Socksaddr(destination, 0).String()](int fd) {
    return controls.Run(network, address, fd);
  };
  auto forwarder = tun::NewICMPForwarder(*executor, std::move(o), std::move(route_context));
  if (!forwarder) return forwarder.error();
  // Leaves the port out of the log text: for the source it would be the echo identifier.
  auto host = [](const Socksaddr& a) { return a.IsIP() ? a.addr.String() : a.fqdn; };
  // Logged only once the forwarder exists, so a failed attempt leaves no "linked" line.
  logger_->InfoContext(ctx, "linked ", metadata.network, " connection from ", host(metadata.source), " to ",
                       host(metadata.destination));
  return *forwarder;
}

// Looks a domain up the way the dialer's resolving layer would.
Awaitable<Result<std::vector<IPAddr>>> Outbound::Resolve(const ContextPtr& ctx,
                                                         const Socksaddr& destination) {
  // Without a DNS router or a resolving dialer this is an error, so a name that cannot be checked
  // is refused while own prefixes are known.
  auto router = adapter::LookupService<dialer::DialerDNSRouter>(ctx_);
  auto resolver = std::dynamic_pointer_cast<dialer::ResolveDialer>(dialer_);
  if (!router || !resolver) co_return Error::New("domain not resolved");
  co_return co_await router->Lookup(ctx, destination.fqdn, resolver->QueryOptions());
}

// A literal address is checked at once, before metadata and log are touched. A name is checked
// after its lookup, and only when there are prefixes to check against; otherwise the dialer gets
// it as it is.
Awaitable<Result<adapter::StreamPtr>> Outbound::DialContext(ContextPtr ctx, std::string network,
                                                            Socksaddr destination) {
  if (destination.IsIP() && IsMyLoopbackAddress({destination.addr})) co_return ErrLoopback();
  auto [ectx, metadata] = adapter::ExtendContext(ctx);
  metadata->outbound = tag_;
  metadata->destination = destination;
  auto base = std::string(Reduce(network));
  if (base == "tcp") {
    logger_->InfoContext(ectx, "outbound connection to ", destination);
  } else if (base == "udp") {
    logger_->InfoContext(ectx, "outbound packet connection to ", destination);
  }
  // A name that resolves into the tunnel range would loop back into the
  // adapter: resolve it here while a range is known, and guard the result.
  if (destination.IsFqdn() && !MyAddresses().empty()) {
    auto addresses = co_await Resolve(ectx, destination);
    if (!addresses) co_return addresses.error();
    // One address inside the range refuses the whole name, even if others would do.
    if (IsMyLoopbackAddress(*addresses)) co_return ErrLoopback();
    // The family of the first answer is preferred. An IPv4-mapped IPv6 address counts as IPv4, and
    // an empty answer means no preference for IPv6.
    bool prefer6 = !addresses->empty() && addresses->front().Is6() && !addresses->front().Is4In6();
    // Passes on the very addresses the guard has checked.
    co_return co_await dialer::DialParallelNetwork(ectx, dialer_, base, destination, *addresses, prefer6,
                                                   std::nullopt, {}, {}, fallback_delay_);
  }
  co_return co_await dialer_->DialContext(ectx, base, destination);
}

// Applies the same guard as DialContext, but the looked-up addresses serve only for the check: the
// dialer is given the destination in its original form.
Awaitable<Result<adapter::DatagramSocketPtr>> Outbound::ListenPacket(ContextPtr ctx, Socksaddr destination) {
  if (destination.IsIP() && IsMyLoopbackAddress({destination.addr})) co_return ErrLoopback();
  auto [ectx, metadata] = adapter::ExtendContext(ctx);
  metadata->outbound = tag_;
  metadata->destination = destination;
  logger_->InfoContext(ectx, "outbound packet connection");
  if (destination.IsFqdn() && !MyAddresses().empty()) {
    auto addresses = co_await Resolve(ectx, destination);
    if (!addresses) co_return addresses.error();
    if (IsMyLoopbackAddress(*addresses)) co_return ErrLoopback();
  }
  co_return co_await dialer_->ListenPacket(ectx, destination);
}

// Shorthand for DialParallelNetwork with no strategy, no interface types and the configured
// fallback delay.
Awaitable<Result<adapter::StreamPtr>> Outbound::DialParallel(ContextPtr ctx, std::string network,
                                                             Socksaddr destination,
                                                             std::vector<IPAddr> addresses) {
  co_return co_await DialParallelNetwork(ctx, network, destination, addresses, std::nullopt, {}, {},
                                         fallback_delay_);
}

// For callers that have already resolved the name, so the guard tests `addresses` and no lookup
// takes place. The delay is the caller's; the configured one is not used here.
Awaitable<Result<adapter::StreamPtr>> Outbound::DialParallelNetwork(
    ContextPtr ctx, std::string network, Socksaddr destination, std::vector<IPAddr> addresses,
    std::optional<dialer::NetworkStrategy> strategy, std::vector<dialer::InterfaceType> interface_type,
    std::vector<dialer::InterfaceType> fallback_interface_type, dialer::Duration fallback_delay) {
  if (IsMyLoopbackAddress(addresses)) co_return ErrLoopback();
  auto [ectx, metadata] = adapter::ExtendContext(ctx);
  metadata->outbound = tag_;
  metadata->destination = destination;
  auto base = std::string(Reduce(network));
  if (base == "tcp") {
    logger_->InfoContext(ectx, "outbound connection to ", destination);
  } else if (base == "udp") {
    logger_->InfoContext(ectx, "outbound packet connection to ", destination);
  }
  bool prefer6 = !addresses.empty() && addresses.front().Is6() && !addresses.front().Is4In6();
  co_return co_await dialer::DialParallelNetwork(ectx, dialer_, base, destination, addresses, prefer6,
                                                 strategy, interface_type, fallback_interface_type,
                                                 fallback_delay);
}

// Packet counterpart of DialParallelNetwork: the same guard on resolved addresses, then the dialer
// picks the socket by strategy and interface types.
Awaitable<Result<dialer::ParallelNetworkDialer::Listened>> Outbound::ListenSerialNetworkPacket(
    ContextPtr ctx, Socksaddr destination, std::vector<IPAddr> addresses,
    std::optional<dialer::NetworkStrategy> strategy, std::vector<dialer::InterfaceType> interface_type,
    std::vector<dialer::InterfaceType> fallback_interface_type, dialer::Duration fallback_delay) {
  if (IsMyLoopbackAddress(addresses)) co_return ErrLoopback();
  auto [ectx, metadata] = adapter::ExtendContext(ctx);
  metadata->outbound = tag_;
  metadata->destination = destination;
  logger_->InfoContext(ectx, "outbound packet connection");
  co_return co_await dialer::ListenSerialNetworkPacket(ectx, dialer_, destination, addresses, strategy,
                                                       interface_type, fallback_interface_type,
                                                       fallback_delay);
}

}  // namespace corvane::direct
