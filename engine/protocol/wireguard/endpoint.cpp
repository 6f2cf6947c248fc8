/*
 * Builds a WireGuard endpoint from its options and carries traffic between the engine and the
 * tunnel in both directions. Outgoing dials resolve a domain through the DNS router and try its
 * addresses in turn on the transport endpoint. Flows opened by peers are described as inbound
 * metadata and given to the router, and those aimed at the endpoint's own prefixes are turned to
 * the host's loopback. Creation only configures: dials are refused until the post-start stage has
 * succeeded, and again once Close has begun.
 */
#include "engine/protocol/wireguard/endpoint.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/adapter/forwarding.h"
#include "engine/adapter/service_map.h"
#include "engine/common/dialer/dialer.h"
#include "engine/log/id.h"
#include "engine/route/rule/action.h"

namespace corvane::wireguard {
namespace {

namespace asio = boost::asio;
namespace core = transport::wireguard;

// One shared error, built on first use and copied into each refused result; initialisation of a
// function's static is thread-safe.
const Error& NotReady() {
  static const Error err = Error::New("WireGuard is not ready yet");
  return err;
}

// A socket opened for a resolved domain: what comes from the resolved
// address appears to come from the domain, what is sent to the domain goes
// to the address; addresses are matched alone and ports kept.
class DomainSocket final : public adapter::ForwardingDatagramSocket {
 public:
  DomainSocket(adapter::DatagramSocketPtr inner, IPAddr resolved, std::string domain)
      : ForwardingDatagramSocket(std::move(inner)), resolved_(resolved), domain_(std::move(domain)) {}
  asio::awaitable<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    auto r = co_await inner_->ReadFrom(buf);
    // A dual-stack socket can report an IPv4 sender as ::ffff:a.b.c.d, so the address is unmapped
    // before the comparison. Datagrams from other senders keep their address.
    if (r && r->from.addr.Unmap() == resolved_) r->from = Socksaddr::FromFqdn(domain_, r->from.port);
    co_return r;
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf, Socksaddr to) override {
    // Only the domain this socket was opened for is translated; other names and plain addresses
    // reach the inner socket as given.
    if (to.IsFqdn() && to.fqdn == domain_) to = Socksaddr(resolved_, to.port);
    co_return co_await inner_->WriteTo(buf, std::move(to));
  }

 private:
  IPAddr resolved_;
  std::string domain_;
};

std::string HostOf(const Socksaddr& a) { return a.IsIP() ? a.addr.String() : a.fqdn; }

IPAddr Loopback(const IPAddr& like) {
  return like.Is4() ? IPAddr::From4({127, 0, 0, 1}) : *IPAddr::Parse("::1");
}

// A peer's UDP flow to the endpoint's own address, carried to the host's
// loopback: what the peer sends there appears sent to the loopback address,
// and what answers from the loopback address leaves as from the endpoint's
// own. Addresses are matched alone and ports kept.
class LoopbackPacketConn final : public adapter::ForwardingPacketConn {
 public:
  // `own` must come in unmapped, as NewPacketConnectionEx passes it, because the comparisons below
  // unmap only the other side.
  LoopbackPacketConn(adapter::PacketConnPtr inner, IPAddr own)
      : ForwardingPacketConn(std::move(inner)), own_(own), loopback_(Loopback(own)) {}
  asio::awaitable<Result<Socksaddr>> ReadPacket(adapter::PacketBuffer& buf) override {
    auto r = co_await inner_->ReadPacket(buf);
    if (r && r->addr.Unmap() == own_) r->addr = loopback_;
    co_return r;
  }
  asio::awaitable<Error> WritePacket(adapter::PacketBuffer buf, Socksaddr destination) override {
    // The reverse step: the peer sent to the own address and would not recognise an answer that
    // came from loopback.
    if (destination.addr.Unmap() == loopback_) destination.addr = own_;
    co_return co_await inner_->WritePacket(std::move(buf), std::move(destination));
  }

 private:
  IPAddr own_;
  IPAddr loopback_;
};

}  // namespace

// Works through the options in order: conflicts, dialer, core options, peers, then the core
// endpoint. The first failure returns its error and the half-built object goes with its
// shared_ptr, so a caller never gets an endpoint without `endpoint_`.
Result<std::shared_ptr<Endpoint>> Endpoint::New(const ContextPtr& ctx, adapter::RouterPtr router,
                                                adapter::LoggerPtr logger, const std::string& tag,
                                                const WireGuardEndpointOptions& options) {
  // The constructor is private, which std::make_shared could not call.
  std::shared_ptr<Endpoint> ep(new Endpoint());
  ep->tag_ = tag;
  ep->router_ = router;
  if (!options.dialer.detour.empty()) ep->dependencies_ = {options.dialer.detour};
  ep->logger_ = logger;
  // May be null when no such service is registered; the lookups check for that when they run, so
  // an endpoint that uses only IP addresses works without it.
  ep->dns_router_ = adapter::LookupService<dialer::DialerDNSRouter>(ctx);
  ep->local_addresses_ = options.address;
  // A listen_port of 0 means that none was asked for, so only an explicit port clashes with a
  // detour.
  if (!options.dialer.detour.empty() && options.listen_port != 0) {
    return Error::New("`listen_port` is conflict with `detour`");
  }
  dialer::Options dopts;
  dopts.Context = ctx;
  dopts.Options = options.dialer;
  dopts.ResolverOnDetour = true;
  for (const auto& p : options.peers) {
    // One peer named by a domain is enough to set the flag, as all peers share this dialer.
    if (!IPAddr::Parse(p.address)) dopts.RemoteIsDomain = true;
  }
  auto d = dialer::NewWithOptions(dopts);
  if (!d) return d.error();

  core::EndpointOptions c;
  c.context = ctx;
  c.logger = logger;
  c.system = options.system;
  c.name = options.name;
  // Zero counts as unset and gives 5 minutes; a configured 30 s is passed on as 30 s in
  // nanoseconds.
  c.udp_timeout = options.udp_timeout.value.count() != 0 ? std::chrono::nanoseconds(options.udp_timeout.value)
                                                         : std::chrono::minutes(5);
  c.icmp_timeout = std::chrono::seconds(10);
  c.dialer = *d;
  // Makes a dialer bound to the named interface. A failure is reported as a null dialer, with its
  // error text dropped, so the caller has to test the result.
  c.create_dialer = [ctx](const std::string& name) -> core::Dialer {
    option::DialerOptions bound;
    bound.bind_interface = name;
    auto made = dialer::NewDefault(ctx, bound);
    return made.ok() ? core::Dialer(*made) : nullptr;
  };
  c.mtu = options.mtu;
  c.address = options.address;
  c.private_key = options.private_key;
  c.listen_port = options.listen_port;
  c.workers = options.workers;
  // Peer names are looked up in "post-start", when the DNS router can
  // answer, with the query options of the endpoint's dialer. The start runs
  // on a thread of its own; the lookup runs on the engine's threads.
  auto query = dialer::DNSQueryOptions{};
  // A dialer that does no resolving of its own leaves the default query options in place.
  if (auto rd = std::dynamic_pointer_cast<dialer::ResolveDialer>(*d)) query = rd->QueryOptions();
  // Held weakly so that the callback stored in the core endpoint does not keep the router alive;
  // it is locked anew for each lookup.
  std::weak_ptr<dialer::DialerDNSRouter> dns = ep->dns_router_;
  c.resolve_peer = [ctx, dns, query](const std::string& domain) -> Result<IPAddr> {
    auto router = dns.lock();
    auto io = adapter::LookupService<asio::io_context>(ctx);
    if (!router || !io) return Error::New("missing DNS router");
    // The get() below blocks its thread. On a thread that runs the io_context it could wait for a
    // lookup which that same thread has to carry out, and never return.
    if (io->get_executor().running_in_this_thread())
      return Error::New("peer lookup on the engine's own thread");
    // Captures nothing and takes its arguments by value: parameters are kept in the coroutine's
    // frame, while captures would live only as long as the lambda object.
    auto lookup = [](std::shared_ptr<dialer::DialerDNSRouter> r, ContextPtr c, std::string d,
                     dialer::DNSQueryOptions q) -> asio::awaitable<std::pair<Error, IPAddr>> {
      auto answer = co_await r->Lookup(c, d, q);
      if (!answer.ok()) co_return std::pair{answer.error(), IPAddr()};
      co_return std::pair{Error(), answer->front()};
    };
    // Bridges from the blocking start thread to the coroutine: the lookup is spawned on the
    // engine's executor and the future waits for its pair. An exception thrown inside would come
    // out of get().
    auto [err, ip] =
        asio::co_spawn(io->get_executor(), lookup(router, ctx, domain, query), asio::use_future).get();
    if (err) return err;
    return ip;
  };
  for (const auto& p : options.peers) {
    core::PeerOptions peer;
    // A peer without an address gets an empty endpoint that holds just the port; the other peers
    // carry an IP or a domain, and the domain is left for resolve_peer.
    peer.endpoint = p.address.empty() ? Socksaddr() : Socksaddr::FromHostPort(p.address, p.port);
    if (p.address.empty()) peer.endpoint.port = p.port;
    peer.public_key = p.public_key;
    peer.pre_shared_key = p.pre_shared_key;
    peer.allowed_ips = p.allowed_ips;
    peer.persistent_keepalive_interval = p.persistent_keepalive_interval;
    peer.reserved = p.reserved.bytes;
    c.peers.push_back(std::move(peer));
  }
  auto core_ep = core::Endpoint::New(std::move(c));
  if (!core_ep.ok()) return core_ep.error();
  ep->endpoint_ = std::move(core_ep.value());
  return ep;
}

// The device starts in two steps: Start(false) in the start stage and Start(true) in post-start,
// when peer names can be resolved. Other stages do nothing and report success. `started_` is set
// only if the second step succeeds, so a failed start leaves dials refused.
Error Endpoint::Start(adapter::StartStage stage) {
  if (stage == adapter::StartStateStart) return endpoint_->Start(false);
  if (stage == adapter::StartStatePostStart) {
    if (Error err = endpoint_->Start(true)) return err;
    started_ = true;
  }
  return {};
}

Error Endpoint::Close() {
  // Cleared before the device closes, so that new dials get NotReady instead of a device that is
  // going down.
  started_ = false;
  return endpoint_->Close();
}

asio::awaitable<Result<std::vector<IPAddr>>> Endpoint::Resolve(const ContextPtr& ctx,
                                                               const std::string& domain) {
  if (!dns_router_) co_return Error::New("missing DNS router");
  // Uses default query options, not those of the dialer: these names are destinations inside the
  // tunnel, not peers to be reached outside it.
  co_return co_await dns_router_->Lookup(ctx, domain, dialer::DNSQueryOptions{});
}

// Logs first, so a dial refused as not ready still leaves a line. A domain is resolved here
// because the tunnel is dialled by address.
asio::awaitable<Result<adapter::StreamPtr>> Endpoint::DialContext(ContextPtr ctx, std::string network,
                                                                  Socksaddr destination) {
  if (network == "tcp") {
    logger_->InfoContext(ctx, "outbound connection to ", destination.String());
  } else if (network == "udp") {
    logger_->InfoContext(ctx, "outbound packet connection to ", destination.String());
  }
  if (!started_) co_return NotReady();
  if (destination.IsFqdn()) {
    auto addrs = co_await Resolve(ctx, destination.fqdn);
    if (!addrs.ok()) co_return addrs.error();
    std::vector<Error> errors;
    // One address at a time, in the order of the answer: with two addresses the second is tried
    // only after the first has failed. The errors are joined, so the caller sees why each attempt
    // failed.
    for (const auto& a : *addrs) {
      auto conn = co_await endpoint_->DialContext(ctx, network, Socksaddr(a, destination.port));
      if (conn.ok()) co_return conn;
      errors.push_back(conn.error());
    }
    co_return Join(errors);
  }
  if (destination.IsIP()) co_return co_await endpoint_->DialContext(ctx, network, destination);
  co_return Errorf("invalid destination: {}", destination.String());
}

asio::awaitable<Result<adapter::DatagramSocketPtr>> Endpoint::ListenPacket(ContextPtr ctx,
                                                                           Socksaddr destination) {
  logger_->InfoContext(ctx, "outbound packet connection to ", destination.String());
  if (!started_) co_return NotReady();
  if (destination.IsFqdn()) {
    auto addrs = co_await Resolve(ctx, destination.fqdn);
    if (!addrs.ok()) co_return addrs.error();
    std::vector<Error> errors;
    for (const auto& a : *addrs) {
      auto conn = co_await endpoint_->ListenPacket(ctx, Socksaddr(a, destination.port));
      if (conn.ok()) {
        // The caller asked for a name, so the socket is wrapped with the address that worked;
        // replies then appear to come from that name.
        co_return adapter::DatagramSocketPtr(std::make_shared<DomainSocket>(*conn, a, destination.fqdn));
      }
      errors.push_back(conn.error());
    }
    co_return Join(errors);
  }
  co_return co_await endpoint_->ListenPacket(ctx, destination);
}

bool Endpoint::PreferredAddress(const IPAddr& address) const {
  // The flag is tested first, so the peer table is not consulted before the tunnel is up; until
  // then no address is preferred.
  return started_ && endpoint_->Lookup(address).has_value();
}

adapter::InboundContext Endpoint::FlowMetadata(const Socksaddr& source, const Socksaddr& destination) const {
  adapter::InboundContext metadata;
  metadata.inbound = tag_;
  metadata.inbound_type = "wireguard";
  metadata.source = source;
  metadata.destination = destination;
  return metadata;
}

// The match covers a whole prefix: a /24 takes in 256 addresses, a /32 just one. The pointer leads
// into local_addresses_, which is not changed after New, so it holds as long as the endpoint does.
const Prefix* Endpoint::LocalPrefix(const IPAddr& ip) const {
  for (const auto& p : local_addresses_) {
    if (p.Contains(ip.Unmap())) return &p;
  }
  return nullptr;
}

// Asks the router's rules about a flow before it is accepted. A value is the direct route to use,
// a null value means the flow bypasses, and an error refuses it.
asio::awaitable<Result<adapter::DirectRouteDestinationPtr>> Endpoint::PrepareConnection(
    std::string network, Socksaddr source, Socksaddr destination,
    adapter::DirectRouteContextPtr route_context, std::chrono::nanoseconds timeout) {
  if (!started_) co_return NotReady();
  adapter::InboundContext metadata = FlowMetadata(source, destination);
  // A destination without a valid address counts as version 4; ::1 gives 6.
  metadata.ip_version = destination.addr.Is4() || !destination.addr.IsValid() ? 4 : 6;
  metadata.network = network;
  auto router = router_.lock();
  if (!router) co_return Error::New("missing router");
  auto r = co_await router->PreMatch(std::move(metadata), std::move(route_context), timeout, false);
  if (r) co_return *r;
  const Error& err = r.error();
  // Bypass reaches us as an error but is no failure, so it becomes a success that holds a null
  // pointer.
  if (err.As<rule::BypassedError>()) co_return adapter::DirectRouteDestinationPtr();
  // A rejection is a rule doing its work, so it is only traced; the error still goes back to stop
  // the flow.
  if (err.As<rule::RejectedError>()) {
    logger_->Trace("reject ", network, " connection from ", HostOf(source), " to ", HostOf(destination));
    co_return err;
  }
  if (network == "icmp") {
    logger_->Warn("link ", network, " connection from ", HostOf(source), " to ", HostOf(destination), ": ",
                  err.Text());
  }
  co_return err;
}

void Endpoint::NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source,
                               Socksaddr destination, adapter::OnClose on_close) {
  adapter::InboundContext metadata = FlowMetadata(source, destination);
  // A peer's flow to the endpoint's own address is for this host.
  if (LocalPrefix(destination.addr) != nullptr) {
    // The address the peer asked for is kept beside the rewritten one; it is set only when a
    // rewrite takes place.
    metadata.origin_destination = destination;
    metadata.destination = Socksaddr(Loopback(destination.addr.Unmap()), destination.port);
  }
  logger_->InfoContext(ctx, "inbound connection from ", source.String());
  logger_->InfoContext(ctx, "inbound connection to ", metadata.destination.String());
  auto router = router_.lock();
  if (!router) {
    // The method returns nothing, so on_close is the only way to report that the router is gone.
    on_close(Error::New("missing router"));
    return;
  }
  router->RouteConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

void Endpoint::NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr source,
                                     Socksaddr destination, adapter::OnClose on_close) {
  adapter::InboundContext metadata = FlowMetadata(source, destination);
  if (LocalPrefix(destination.addr) != nullptr) {
    metadata.origin_destination = destination;
    metadata.destination = Socksaddr(Loopback(destination.addr.Unmap()), destination.port);
    // The router now works with a loopback destination, so the packets need the same translation
    // in both directions. The address wrapped is the one the peer used, which need not be the
    // first in its prefix.
    conn = std::make_shared<LoopbackPacketConn>(std::move(conn), destination.addr.Unmap());
  }
  logger_->InfoContext(ctx, "inbound packet connection from ", source.String());
  logger_->InfoContext(ctx, "inbound packet connection to ", destination.String());
  auto router = router_.lock();
  if (!router) {
    on_close(Error::New("missing router"));
    return;
  }
  router->RoutePacketConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

}  // namespace corvane::wireguard
