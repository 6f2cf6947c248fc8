/*
 * Builds a dialer from dial options and carries out its dials. NewWithOptions starts with a bottom
 * dialer, either a direct one or one that forwards to a named outbound, and may wrap it in a
 * resolving dialer when the remote is a domain. The resolving dialer turns a domain into
 * addresses, then hands them to the serial or parallel functions, which try them through the
 * wrapped dialer; IP destinations go straight to that dialer. Named resolvers and detours are
 * looked up once, on first use, and the outcome is kept, so a failed lookup stays a failure for
 * that object.
 */
#include <boost/asio.hpp>

#include "engine/adapter/forwarding.h"
#include "engine/adapter/manager.h"
#include "engine/adapter/service_map.h"
#include "engine/common/dialer/dialer.h"
#include "engine/common/dialer/race.h"
#include "engine/experimental/deprecated/deprecated.h"
#include "engine/log/id.h"
#include "engine/log/level.h"

namespace corvane::dialer {
namespace asio = boost::asio;

namespace {

// Falls back to the destination's own IP only when no addresses were passed; a list that was given
// is used unchanged. A domain destination with an empty list yields an empty result, which callers
// must reject before dialing.
std::vector<IPAddr> AddressList(const Socksaddr& destination, std::vector<IPAddr> addresses) {
  if (addresses.empty() && destination.IsIP()) addresses.push_back(destination.addr);
  return addresses;
}

// Dials one concrete address. The strategy, interface types and delay matter only to a dialer that
// implements ParallelInterfaceDialer; for other dialers they are dropped and a plain dial is made.
Awaitable<Result<StreamPtr>> DialOne(ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer,
                                     std::string network, Socksaddr dest,
                                     std::optional<NetworkStrategy> strategy,
                                     std::vector<InterfaceType> types,
                                     std::vector<InterfaceType> fallback_types, Duration delay) {
  if (auto p = std::dynamic_pointer_cast<ParallelInterfaceDialer>(dialer)) {
    co_return co_await p->DialParallelInterface(ctx, network, dest, strategy, types, fallback_types, delay);
  }
  co_return co_await dialer->DialContext(ctx, network, dest);
}

// Datagrams to the requested (domain) destination go to the resolved address,
// and datagrams from that address are reported as from the destination.
class TranslatingSocket final : public adapter::ForwardingDatagramSocket {
 public:
  TranslatingSocket(DatagramSocketPtr inner, Socksaddr origin, Socksaddr destination)
      : ForwardingDatagramSocket(std::move(inner)), origin_(origin), destination_(destination) {}
  Awaitable<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    auto r = co_await inner_->ReadFrom(buf);
    if (r && r->from == origin_) r->from = destination_;
    co_return r;
  }
  Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf, Socksaddr to) override {
    // The reverse mapping: only the exact destination is swapped for the resolved address, and
    // other targets pass through, so one socket can still send to several peers.
    co_return co_await inner_->WriteTo(buf, to == destination_ ? origin_ : to);
  }

 private:
  Socksaddr origin_, destination_;
};

// Wraps a dialer so that domain destinations are resolved before dialing. The dialing entry points
// share one order: Initialize first, because it may set the transport that Lookup passes to the
// router, then the IP shortcut, then Lookup, then the dial with the context Lookup returned.
class ResolveDialerImpl : public ResolveDialer, public ParallelInterfaceDialer {
 public:
  ResolveDialerImpl(ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer, bool parallel,
                    std::string server, DNSQueryOptions query_options, Duration fallback_delay)
      : transport_(adapter::LookupService<DialerDNSTransportManager>(ctx)),
        router_(adapter::LookupService<DialerDNSRouter>(ctx)),
        dialer_(std::move(dialer)),
        parallel_(parallel),
        server_(std::move(server)),
        query_options_(std::move(query_options)),
        fallback_delay_(fallback_delay) {}

  DNSQueryOptions QueryOptions() const override { return query_options_; }
  std::shared_ptr<adapter::Dialer> Upstream() override { return dialer_; }

  Awaitable<Result<StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                           Socksaddr destination) override {
    if (auto err = Initialize()) co_return err;
    if (!destination.IsFqdn()) co_return co_await dialer_->DialContext(ctx, network, destination);
    auto [lctx, addresses] = co_await Lookup(ctx, destination.fqdn);
    if (!addresses) co_return addresses.error();
    // Parallel mode races the two address families; otherwise the addresses are tried one after
    // another in the order the router gave them. Both get the original destination for its port,
    // with the resolved list alongside it.
    if (parallel_) {
      co_return co_await DialParallelNetwork(lctx, dialer_, network, destination, *addresses, PreferIPv6(),
                                             std::nullopt, {}, {}, fallback_delay_);
    }
    co_return co_await DialSerialNetwork(lctx, dialer_, network, destination, *addresses, std::nullopt, {},
                                         {}, fallback_delay_);
  }

  Awaitable<Result<DatagramSocketPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination) override {
    if (auto err = Initialize()) co_return err;
    if (!destination.IsFqdn()) co_return co_await dialer_->ListenPacket(ctx, destination);
    auto [lctx, addresses] = co_await Lookup(ctx, destination.fqdn);
    if (!addresses) co_return addresses.error();
    std::vector<Error> errors;
    // The first address that yields a socket wins. Opening a UDP socket does not prove that the
    // peer answers, so later addresses are reached only when opening fails locally or in the
    // wrapped dialer. The chosen address becomes the origin that TranslatingSocket maps back to
    // the domain.
    for (const auto& a : *addresses) {
      Socksaddr origin(a, destination.port);
      auto r = co_await dialer_->ListenPacket(lctx, origin);
      if (r)
        co_return DatagramSocketPtr(
            std::make_shared<TranslatingSocket>(std::move(r).value(), origin, destination));
      errors.push_back(r.error());
    }
    co_return Join(errors);
  }

  Awaitable<Result<StreamPtr>> DialParallelInterface(
      ContextPtr ctx, std::string network, Socksaddr destination, std::optional<NetworkStrategy> strategy,
      std::vector<InterfaceType> types, std::vector<InterfaceType> fallback_types, Duration delay) override {
    if (auto err = Initialize()) co_return err;
    if (!destination.IsFqdn()) co_return co_await dialer_->DialContext(ctx, network, destination);
    auto [lctx, addresses] = co_await Lookup(ctx, destination.fqdn);
    if (!addresses) co_return addresses.error();
    // Zero means the caller has no delay of its own, so the configured one applies. If that is
    // zero too, DialParallelNetwork puts in its default.
    if (delay.count() == 0) delay = fallback_delay_;
    if (parallel_) {
      co_return co_await DialParallelNetwork(lctx, dialer_, network, destination, *addresses, PreferIPv6(),
                                             strategy, types, fallback_types, delay);
    }
    co_return co_await DialSerialNetwork(lctx, dialer_, network, destination, *addresses, strategy, types,
                                         fallback_types, delay);
  }

  Awaitable<Result<DatagramSocketPtr>> ListenSerialInterfacePacket(ContextPtr ctx, Socksaddr destination,
                                                                   std::optional<NetworkStrategy> strategy,
                                                                   std::vector<InterfaceType> types,
                                                                   std::vector<InterfaceType> fallback_types,
                                                                   Duration delay) override {
    if (auto err = Initialize()) co_return err;
    if (!destination.IsFqdn()) co_return co_await dialer_->ListenPacket(ctx, destination);
    auto [lctx, addresses] = co_await Lookup(ctx, destination.fqdn);
    if (!addresses) co_return addresses.error();
    if (delay.count() == 0) delay = fallback_delay_;
    auto r = co_await ListenSerialNetworkPacket(lctx, dialer_, destination, *addresses, strategy, types,
                                                fallback_types, delay);
    if (!r) co_return r.error();
    // The listener reports which address it succeeded with, and that address, joined with the
    // requested port, has to be the origin here. Using another entry of the list would leave
    // replies untranslated.
    co_return DatagramSocketPtr(
        std::make_shared<TranslatingSocket>(r->conn, Socksaddr(r->address, destination.port), destination));
  }

 private:
  // True only for the strategy that prefers IPv6. Under any other strategy, IPv4 is the first side
  // of the race when both families are present.
  bool PreferIPv6() const { return query_options_.Strategy == option::DomainStrategy::kPreferIPv6; }

  // Resolves the server name to a transport once and returns the stored outcome on every call.
  // Concurrent first callers wait in call_once, so none of them goes on with a half-set transport.
  Error Initialize() {
    std::call_once(init_once_, [this] {
      // Without a server name the options stay as they were passed in, including a transport the
      // builder already chose or one left unset.
      if (server_.empty()) return;
      auto t = transport_ ? transport_->Transport(server_) : nullptr;
      if (!t) {
        init_err_ = Error::New("domain resolver not found: " + server_);
      } else {
        query_options_.Transport = t;
      }
    });
    return init_err_;
  }

  // Returns the derived context together with the result, because the dials that follow must run
  // under the same context as the lookup. A missing router becomes an error in the result, so
  // callers have a single failure path to check.
  Awaitable<std::pair<ContextPtr, Result<std::vector<IPAddr>>>> Lookup(ContextPtr ctx, std::string domain) {
    // Failures of the lookup and the dials behind it are reported by the caller;
    // their own lines are demoted to debug.
    auto lctx = log::ContextWithOverrideLevel(ctx, log::LevelDebug);
    if (!router_) co_return std::pair{lctx, Result<std::vector<IPAddr>>(Error::New("missing DNS router"))};
    auto r = co_await router_->Lookup(lctx, domain, query_options_);
    co_return std::pair{lctx, std::move(r)};
  }

  std::shared_ptr<DialerDNSTransportManager> transport_;
  std::shared_ptr<DialerDNSRouter> router_;
  std::shared_ptr<adapter::Dialer> dialer_;
  bool parallel_;
  std::string server_;
  // Guards init_err_ and the Transport member of query_options_, both written inside Initialize.
  // Code that needs the transport must call Initialize first.
  std::once_flag init_once_;
  Error init_err_;
  DNSQueryOptions query_options_;
  Duration fallback_delay_;
};

}  // namespace

std::shared_ptr<ResolveDialer> NewResolveDialer(ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer,
                                                bool parallel, std::string server,
                                                DNSQueryOptions query_options, Duration fallback_delay) {
  return std::make_shared<ResolveDialerImpl>(std::move(ctx), std::move(dialer), parallel, std::move(server),
                                             std::move(query_options), fallback_delay);
}

// Tries the addresses in order and returns the first stream that connects; if none does, the
// joined errors of all attempts are returned. A dialer that implements ParallelNetworkDialer gets
// the whole list instead and decides itself how to walk it.
Awaitable<Result<StreamPtr>> DialSerialNetwork(ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer,
                                               std::string network, Socksaddr destination,
                                               std::vector<IPAddr> addresses,
                                               std::optional<NetworkStrategy> strategy,
                                               std::vector<InterfaceType> types,
                                               std::vector<InterfaceType> fallback_types, Duration delay) {
  addresses = AddressList(destination, std::move(addresses));
  if (addresses.empty()) co_return Error::New("invalid usage");
  if (auto p = std::dynamic_pointer_cast<ParallelNetworkDialer>(dialer)) {
    co_return co_await p->DialParallelNetwork(ctx, network, destination, addresses, strategy, types,
                                              fallback_types, delay);
  }
  std::vector<Error> errors;
  for (const auto& a : addresses) {
    // Each attempt gets an IP destination with the original port, so the dialer below never has to
    // resolve the domain again.
    auto r = co_await DialOne(ctx, dialer, network, Socksaddr(a, destination.port), strategy, types,
                              fallback_types, delay);
    if (r) co_return r;
    errors.push_back(r.error());
  }
  co_return Join(errors);
}

// Splits the addresses by family and races the two groups, with the addresses inside each group
// tried serially. For example, with a list of one IPv6 address X and two IPv4 addresses Y and Z,
// and prefer_ipv6 false, the first side tries Y then Z, and the second side, offset by delay,
// tries X.
Awaitable<Result<StreamPtr>> DialParallelNetwork(ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer,
                                                 std::string network, Socksaddr destination,
                                                 std::vector<IPAddr> addresses, bool prefer_ipv6,
                                                 std::optional<NetworkStrategy> strategy,
                                                 std::vector<InterfaceType> types,
                                                 std::vector<InterfaceType> fallback_types, Duration delay) {
  addresses = AddressList(destination, std::move(addresses));
  if (addresses.empty()) co_return Error::New("invalid usage");
  if (delay.count() == 0) delay = kDefaultFallbackDelay;
  std::vector<IPAddr> v4, v6;
  // IPv4-mapped IPv6 addresses count as IPv4, since their traffic goes over IPv4; the order within
  // each family is kept.
  for (const auto& a : addresses) (a.Is4() || a.Is4In6() ? v4 : v6).push_back(a);
  // With a single family there is nothing to race, so the list is tried serially in its original
  // order.
  if (v4.empty() || v6.empty()) {
    co_return co_await DialSerialNetwork(ctx, dialer, network, destination, addresses, strategy, types,
                                         fallback_types, delay);
  }
  // Both lambdas capture by value, so each side owns its copy of the list and the dial settings.
  // The dial uses the context c that the race passes in, not the outer ctx, so that the race can
  // control each side separately.
  auto side = [=](std::vector<IPAddr> list) -> DialSide<StreamPtr> {
    return [=](ContextPtr c) {
      return DialSerialNetwork(c, dialer, network, destination, list, strategy, types, fallback_types, delay);
    };
  };
  // The last argument tells the race how to close a stream, which it needs when both sides connect
  // and only one result can be returned.
  auto r = co_await Race<StreamPtr>(ctx, side(prefer_ipv6 ? v6 : v4), side(prefer_ipv6 ? v4 : v6), delay,
                                    [](StreamPtr& s) { s->Close(); });
  if (!r) co_return r.error();
  co_return std::move(r->conn);
}

// The UDP counterpart of DialSerialNetwork. Besides the socket it returns the address that worked,
// which the resolving dialer needs for translating datagram addresses.
Awaitable<Result<ParallelNetworkDialer::Listened>> ListenSerialNetworkPacket(
    ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer, Socksaddr destination,
    std::vector<IPAddr> addresses, std::optional<NetworkStrategy> strategy, std::vector<InterfaceType> types,
    std::vector<InterfaceType> fallback_types, Duration delay) {
  addresses = AddressList(destination, std::move(addresses));
  if (addresses.empty()) co_return Error::New("invalid usage");
  if (auto p = std::dynamic_pointer_cast<ParallelNetworkDialer>(dialer)) {
    co_return co_await p->ListenSerialNetworkPacket(ctx, destination, addresses, strategy, types,
                                                    fallback_types, delay);
  }
  auto pi = std::dynamic_pointer_cast<ParallelInterfaceDialer>(dialer);
  std::vector<Error> errors;
  for (const auto& a : addresses) {
    Socksaddr dest(a, destination.port);
    // Not one conditional expression with a co_await in each arm: GCC 12
    // mishandles the temporaries of such arms.
    Result<adapter::DatagramSocketPtr> r = Error();
    if (pi) {
      r = co_await pi->ListenSerialInterfacePacket(ctx, dest, strategy, types, fallback_types, delay);
    } else {
      r = co_await dialer->ListenPacket(ctx, dest);
    }
    if (r) co_return ParallelNetworkDialer::Listened{std::move(r).value(), a};
    errors.push_back(r.error());
  }
  co_return Join(errors);
}

// Detour and default-outbound dialers.

DetourDialer::DetourDialer(std::shared_ptr<adapter::OutboundManager> manager, std::string detour,
                           bool legacy_dns_dialer)
    : outbound_manager_(std::move(manager)),
      detour_(std::move(detour)),
      legacy_dns_dialer_(legacy_dns_dialer) {}

// Looks up the named outbound on the first call and stores either dialer_ or init_err_. Since it
// runs once, an outbound registered under this name after a failed first use is not picked up, so
// the outbounds must be in the manager before the first dial.
void DetourDialer::Init() {
  std::call_once(init_once_, [this] {
    auto outbound = outbound_manager_->Outbound(detour_);
    if (!outbound || !*outbound) {
      init_err_ = Error::New("outbound detour not found: " + detour_);
      return;
    }
    // A detour through a direct outbound that IsEmpty is rejected, except for legacy DNS dialers,
    // where the same configuration is accepted.
    if (!legacy_dns_dialer_) {
      if (auto direct = std::dynamic_pointer_cast<DirectDialer>(*outbound); direct && direct->IsEmpty()) {
        init_err_ = Error::New("detour to an empty direct outbound makes no sense");
        return;
      }
    }
    dialer_ = *outbound;
  });
}

// Every access to the outbound goes through here. The error has to be checked before dialer_,
// which is set only when Init succeeded.
Result<adapter::OutboundPtr> DetourDialer::Dialer() {
  Init();
  if (init_err_) return init_err_;
  return dialer_;
}

Awaitable<Result<StreamPtr>> DetourDialer::DialContext(ContextPtr ctx, std::string network,
                                                       Socksaddr destination) {
  auto d = Dialer();
  if (!d) co_return d.error();
  co_return co_await (*d)->DialContext(ctx, network, destination);
}

Awaitable<Result<DatagramSocketPtr>> DetourDialer::ListenPacket(ContextPtr ctx, Socksaddr destination) {
  auto d = Dialer();
  if (!d) co_return d.error();
  co_return co_await (*d)->ListenPacket(ctx, destination);
}

// Resolves the detour as a side effect, and turns a failed lookup into null; callers that need the
// reason must use Dialer instead.
std::shared_ptr<adapter::Dialer> DetourDialer::Upstream() {
  auto d = Dialer();
  return d ? std::dynamic_pointer_cast<adapter::Dialer>(*d) : nullptr;
}

// Asks the manager for the default outbound on each dial and caches nothing, unlike DetourDialer,
// so a change of default applies to the next connection.
Awaitable<Result<StreamPtr>> DefaultOutboundDialer::DialContext(ContextPtr ctx, std::string network,
                                                                Socksaddr destination) {
  auto o = outbound_->Default();
  if (!o) co_return Error::New("missing default outbound");
  co_return co_await o->DialContext(ctx, network, destination);
}

Awaitable<Result<DatagramSocketPtr>> DefaultOutboundDialer::ListenPacket(ContextPtr ctx,
                                                                         Socksaddr destination) {
  auto o = outbound_->Default();
  if (!o) co_return Error::New("missing default outbound");
  co_return co_await o->ListenPacket(ctx, destination);
}

std::shared_ptr<adapter::Dialer> DefaultOutboundDialer::Upstream() {
  return std::dynamic_pointer_cast<adapter::Dialer>(outbound_->Default());
}

std::shared_ptr<DetourDialer> NewDetour(std::shared_ptr<adapter::OutboundManager> manager, std::string detour,
                                        bool legacy_dns_dialer) {
  return std::make_shared<DetourDialer>(std::move(manager), std::move(detour), legacy_dns_dialer);
}

std::shared_ptr<DefaultOutboundDialer> NewDefaultOutbound(const ContextPtr& ctx) {
  return std::make_shared<DefaultOutboundDialer>(adapter::LookupService<adapter::OutboundManager>(ctx));
}

// Walks down the chain of wrappers to the first DetourDialer and forces its lookup, so that a bad
// detour name shows up now instead of at the first dial. A chain without a detour is a success.
Error InitializeDetour(std::shared_ptr<adapter::Dialer> dialer) {
  // The limit of 64 steps ends the walk even if the wrappers form a cycle.
  for (int depth = 0; dialer && depth < 64; ++depth) {
    // Tested before WithUpstream, because asking a detour for its Upstream would hide the lookup
    // error behind a null pointer.
    if (auto detour = std::dynamic_pointer_cast<DetourDialer>(dialer)) {
      auto d = detour->Dialer();
      return d ? Error() : d.error();
    }
    auto up = std::dynamic_pointer_cast<WithUpstream>(dialer);
    if (!up) break;
    dialer = up->Upstream();
  }
  return {};
}

// Construction.

Result<std::shared_ptr<adapter::Dialer>> New(ContextPtr ctx, const option::DialerOptions& options,
                                             bool remote_is_domain) {
  Options o;
  o.Context = std::move(ctx);
  o.Options = options;
  o.RemoteIsDomain = remote_is_domain;
  return NewWithOptions(o);
}

// Builds the bottom dialer first, then decides whether it needs a resolving wrapper. Configuration
// errors that can be detected here are returned at once; a detour name is checked only on first
// use or by InitializeDetour.
Result<std::shared_ptr<adapter::Dialer>> NewWithOptions(const Options& o) {
  const auto& dial = o.Options;
  if (!o.PhysicalNetwork.empty() && !dial.detour.empty()) {
    return Error::New("explicit physical-network binding cannot be combined with a detour");
  }
  std::shared_ptr<adapter::Dialer> bottom;
  if (!dial.detour.empty()) {
    auto manager = adapter::LookupService<adapter::OutboundManager>(o.Context);
    if (!manager) return Error::New("missing outbound manager");
    bottom = NewDetour(manager, dial.detour, o.LegacyDNSDialer);
  } else {
    auto d = NewDefaultWithPhysicalNetwork(o.Context, dial, o.PhysicalNetwork);
    if (!d) return d.error();
    bottom = *d;
  }
  bool has_server = dial.domain_resolver && !dial.domain_resolver->server.empty();
  // The bottom dialer is enough when the remote is not a domain. It is also enough behind a detour
  // with neither ResolverOnDetour nor a named resolver: the domain is then passed on to the
  // outbound unresolved.
  if (!o.RemoteIsDomain || !(dial.detour.empty() || o.ResolverOnDetour || has_server)) return bottom;

  auto network_manager = adapter::LookupService<DialerNetworkManager>(o.Context);
  auto transports = adapter::LookupService<DialerDNSTransportManager>(o.Context);
  if (!transports) return Error::New("missing DNS transport manager");
  NetworkOptions defaults = network_manager ? network_manager->DefaultOptions() : NetworkOptions{};

  std::string server;
  DNSQueryOptions q;
  // Stays zero unless a resolver is named here or in the network defaults; a parallel dial then
  // falls back to the default delay.
  Duration delay{};
  if (has_server) {
    const auto& r = *dial.domain_resolver;
    // With DirectResolver the name is not checked here. It still reaches the wrapper through
    // server, so an unknown resolver is reported by the first dial instead.
    if (!o.DirectResolver) {
      q.Transport = transports->Transport(r.server);
      if (!q.Transport) return Error::New("domain resolver not found: " + r.server);
    }
    q.Strategy = r.strategy;
    // The resolver's own strategy wins; the older dial option fills in only when the resolver
    // leaves it as is. With kPreferIPv6 on the resolver, domain_strategy is ignored here and no
    // deprecation is reported.
    if (q.Strategy == option::DomainStrategy::kAsIs &&
        dial.domain_strategy != option::DomainStrategy::kAsIs) {
      q.Strategy = dial.domain_strategy;
      deprecated::Report(o.Context, deprecated::OptionLegacyDomainStrategyOptions());
    }
    q.DisableCache = r.disable_cache;
    q.RewriteTTL = r.rewrite_ttl;
    if (r.client_subnet) q.ClientSubnet = *r.client_subnet;
    server = r.server;
    delay = dial.fallback_delay;
  } else if (o.DirectResolver) {
    return Error::New("missing domain resolver for domain server address");
  } else {
    // The choice falls in order: the default resolver from the network settings, then the only
    // transport when there are fewer than two, then an error for NewDialer, and otherwise an unset
    // transport.
    if (!defaults.DomainResolver.empty()) {
      q.Strategy = defaults.DomainResolveOptions.Strategy;
      q.DisableCache = defaults.DomainResolveOptions.DisableCache;
      q.RewriteTTL = defaults.DomainResolveOptions.RewriteTTL;
      q.ClientSubnet = defaults.DomainResolveOptions.ClientSubnet;
      q.Transport = transports->Transport(defaults.DomainResolver);
      if (!q.Transport) return Error::New("default domain resolver not found: " + defaults.DomainResolver);
      delay = dial.fallback_delay;
    } else if (transports->Count() < 2) {
      q.Transport = transports->Default();
    } else if (o.NewDialer) {
      return Error::New("missing domain resolver for domain server address");
    } else {
      // Without a named resolver among several servers the DNS rules choose.
      deprecated::Report(o.Context, deprecated::OptionMissingDomainResolver());
    }
    // Here the precedence is reversed compared with a named resolver: a set domain_strategy
    // overrides the strategy taken from the network defaults.
    if (dial.domain_strategy != option::DomainStrategy::kAsIs) {
      q.Strategy = dial.domain_strategy;
      deprecated::Report(o.Context, deprecated::OptionLegacyDomainStrategyOptions());
    }
  }
  // Racing is limited to direct dials without Fast Open. Behind a detour, or with Fast Open
  // enabled, the wrapper tries the addresses serially.
  bool parallel = dial.detour.empty() && !dial.tcp_fast_open;
  return std::shared_ptr<adapter::Dialer>(NewResolveDialer(o.Context, bottom, parallel, server, q, delay));
}

}  // namespace corvane::dialer
