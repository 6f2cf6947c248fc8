/*
 * Turns dial options into sockets that are bound, marked and connected.
 * NewDefaultWithPhysicalNetwork checks the options, collects socket controls into a dial chain and
 * a listen chain, and fixes them in four dial records (TCP and UDP, IPv4 and IPv6) plus a listener
 * chain. DialContext and ListenPacket then use these directly, unless network_strategy_ is set, in
 * which case they hand over to the two interface-choosing methods, which call back once no
 * strategy is left. Connections pass through Track before they are returned. The state that
 * changes after construction is network_strategy_ and network_last_fallback_, both accessed
 * atomically because dials may overlap.
 */
#include <boost/asio.hpp>
#include <chrono>

#include "base/strand.h"
#include "engine/adapter/service_map.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/dialer/bind_verify.h"
#include "engine/common/dialer/dialer.h"
#include "engine/common/dialer/race.h"
#include "engine/common/dialer/syserr.h"

namespace corvane::dialer {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr Duration kFastFallbackWindow = 15s;

// Readings are stored in network_last_fallback_ and subtracted later, so both sides must come from
// this same clock.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Context::Clock::now().time_since_epoch())
      .count();
}

// Runs DialUDP on the given strand while the caller waits on its own executor. The inner lambda
// captures nothing and takes its inputs as parameters, so they live in the coroutine frame after
// the temporary lambda is gone. The optional gives co_spawn a result type it can
// default-construct, which it needs when the coroutine throws.
Awaitable<Result<UdpSocket>> DialUDPOnStrand(adapter::Strand strand, DialRecord rec, ContextPtr ctx,
                                             Socksaddr dest) {
  auto r = co_await asio::co_spawn(
      strand,
      [](DialRecord rec, ContextPtr ctx, Socksaddr dest) -> Awaitable<std::optional<Result<UdpSocket>>> {
        co_return co_await DialUDP(std::move(ctx), std::move(rec), dest);
      }(std::move(rec), std::move(ctx), dest),
      asio::use_awaitable);
  if (!r) co_return Error::New("dial ended without a result");
  co_return std::move(*r);
}

// A connected UDP socket seen as a stream: one datagram per read or write.
class UdpStream final : public adapter::Stream, public std::enable_shared_from_this<UdpStream> {
 public:
  // Instances must be owned by a shared_ptr, because Close calls shared_from_this.
  explicit UdpStream(UdpSocket socket) : socket_(std::move(socket)) {}
  asio::any_io_executor GetExecutor() override { return socket_.get_executor(); }
  // Only the first call does any work; repeated calls return success. The flag is set before the
  // close is posted, so an operation that the close aborts already sees closed_ and reports
  // ErrClosed. The posted handler runs on the socket's executor and holds a reference, which keeps
  // the stream alive until the socket is really closed.
  Error Close() override {
    bool expected = false;
    if (!closed_.compare_exchange_strong(expected, true)) return {};
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->socket_.close(ec);
    });
    return {};
  }
  Socksaddr LocalAddr() const override { return Endpoint(true); }
  Socksaddr RemoteAddr() const override { return Endpoint(false); }
  // Datagram reads and writes do not wait on the network long enough to need
  // deadlines of their own; the flow's idle timer covers them.
  void SetReadDeadline(adapter::Deadline) override {}
  void SetWriteDeadline(adapter::Deadline) override {}
  // closed_ is tested twice: up front to refuse a read after Close, and again on failure to tell a
  // local close from a network error. A datagram larger than buf does not fit in one read, and the
  // rest of it is not delivered by the next one.
  Awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (closed_) co_return adapter::ErrClosed();
    auto [ec, n] = co_await socket_.async_receive(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec) co_return closed_ ? adapter::ErrClosed() : adapter::FromErrorCode(ec);
    co_return n;
  }
  Awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (closed_) co_return adapter::ErrClosed();
    auto [ec, n] = co_await socket_.async_send(asio::buffer(buf.data(), buf.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec) co_return closed_ ? adapter::ErrClosed() : adapter::FromErrorCode(ec);
    co_return n;
  }
  // UDP has no half-close, so this reports success and leaves both directions working.
  Error CloseWrite() override { return {}; }
  // The const_cast is needed because Asio's native_handle is not a const member.
  int NativeHandle() const override { return const_cast<UdpSocket&>(socket_).native_handle(); }

 private:
  // Uses the error_code overloads so that a closed or unconnected socket gives an empty Socksaddr
  // instead of an exception.
  Socksaddr Endpoint(bool local) const {
    boost::system::error_code ec;
    auto ep = local ? socket_.local_endpoint(ec) : socket_.remote_endpoint(ec);
    return ec ? Socksaddr() : adapter::FromEndpoint(ep);
  }
  UdpSocket socket_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// The empty network name skips the whole physical-network block below.
Result<std::shared_ptr<DefaultDialer>> NewDefault(ContextPtr ctx, const option::DialerOptions& options) {
  return NewDefaultWithPhysicalNetwork(std::move(ctx), options, "");
}

Result<std::shared_ptr<DefaultDialer>> NewDefaultWithPhysicalNetwork(ContextPtr ctx,
                                                                     const option::DialerOptions& options,
                                                                     const std::string& physical_network) {
  auto d = std::shared_ptr<DefaultDialer>(new DefaultDialer());
  // Either service may be absent from the context. Later uses therefore test both pointers, and
  // without them the dialer still works, untracked and with no manager defaults.
  d->connection_manager_ = adapter::LookupService<DialerConnectionTracker>(ctx);
  d->network_manager_ = adapter::LookupService<DialerNetworkManager>(ctx);
  ControlChain dial_chain, listen_chain;

  // Every path through this block ends in an error; the order of the tests decides which one the
  // user sees: an unknown name first, then conflicting options, then the missing platform binder.
  if (!physical_network.empty()) {
    if (physical_network != "wifi" && physical_network != "cellular" && physical_network != "ethernet") {
      return Error::New("unsupported explicit physical network: " + physical_network);
    }
    if (!options.bind_interface.empty() || options.inet4_bind_address || options.inet6_bind_address ||
        options.routing_mark.value != 0 || options.network_strategy || !options.network_type.empty() ||
        !options.fallback_network_type.empty() || options.fallback_delay.count() != 0 ||
        !options.netns.empty()) {
      return Error::New(
          "explicit physical-network binding conflicts with interface/address/routing-mark binding");
    }
    // No platform network binder exists here.
    return Error::New("explicit physical-network binding requires the Android platform network binder");
  }

  // The manager's lookup is preferred; the system lookup steps in when there is no manager or when
  // it returns an empty function.
  InterfaceLookup finder = d->network_manager_ ? d->network_manager_->InterfaceFinder() : InterfaceLookup();
  if (!finder) finder = SystemInterfaceByName;

  // The two chains differ here: listening sockets get the plain bind, while dialed sockets get the
  // same bind wrapped in VerifyBindInterfaceControl.
  if (!options.bind_interface.empty()) {
    auto bind = BindToInterface(finder, options.bind_interface);
    listen_chain.Append(bind);
    dial_chain.Append(VerifyBindInterfaceControl(ctx, bind, finder, options.bind_interface));
  }
  if (options.routing_mark.value != 0) return Error::New("`routing_mark` is only supported on Linux");

  // An interface or address chosen in the options turns off both the manager's default interface
  // and its automatic detection below, so the two never compete for one socket.
  bool own_binding =
      !options.bind_interface.empty() || options.inet4_bind_address || options.inet6_bind_address;
  if ((own_binding || options.tcp_fast_open) &&
      (options.network_strategy || (!options.network_type.empty() && options.fallback_network_type.empty() &&
                                    options.fallback_delay.count() == 0))) {
    return Error::New(
        "`network_strategy` is conflict with `bind_interface`, `inet4_bind_address`, `inet6_bind_address` "
        "and "
        "`tcp_fast_open`");
  }

  if (auto nm = d->network_manager_) {
    auto defaults = nm->DefaultOptions();
    // A configured default interface wins over automatic detection, which is considered only when
    // this test fails. The detection function is also kept in auto_detect_bind_func_, since
    // ListenPacket needs to call it with another address.
    if (!defaults.BindInterface.empty() && !own_binding) {
      auto bind = BindToInterface(finder, defaults.BindInterface);
      dial_chain.Append(bind);
      listen_chain.Append(bind);
    } else if (nm->AutoDetectInterface() && !own_binding) {
      // Without a platform interface the manager's per-socket choice binds.
      if (auto detect = nm->AutoDetectInterfaceFunc()) {
        dial_chain.Append(detect);
        listen_chain.Append(detect);
        d->auto_detect_bind_func_ = detect;
      }
    }
    if (defaults.RoutingMark != 0) {
      // The conflict is tested each time a socket is set up, not here, because the manager's
      // redirect mark is read at that moment. A clash therefore appears as a failed dial or listen
      // rather than a failed construction.
      Control mark = [nm, m = defaults.RoutingMark](std::string_view n, std::string_view a, int fd) -> Error {
        if (nm->AutoRedirectOutputMark() != 0) {
          return Error::New("`route.default_mark` is conflict with `tun.auto_redirect`");
        }
        return RoutingMark(m)(n, a, fd);
      };
      dial_chain.Append(mark);
      listen_chain.Append(mark);
    }
    // Also read per socket: a mark of 0 means there is nothing to set, and the control succeeds
    // without touching the descriptor.
    Control redirect_mark = [nm](std::string_view n, std::string_view a, int fd) -> Error {
      auto m = nm->AutoRedirectOutputMark();
      return m == 0 ? Error() : RoutingMark(m)(n, a, fd);
    };
    dial_chain.Append(redirect_mark);
    listen_chain.Append(redirect_mark);
  }
  if (options.reuse_addr) listen_chain.Append(ReuseAddr());
  if (options.bind_address_no_port) return Error::New("`bind_address_no_port` is only supported on Linux");

  DialRecord base;
  base.timeout =
      options.connect_timeout.count() != 0 ? Duration(options.connect_timeout) : kDefaultConnectTimeout;
  // Zero or negative intervals leave the record's own defaults in place; only positive values
  // replace them.
  if (options.disable_tcp_keep_alive) {
    base.keep_alive.enabled = false;
  } else {
    if (options.tcp_keep_alive.count() > 0) {
      base.keep_alive.idle = WholeSecondsAtLeastOne(options.tcp_keep_alive);
    }
    if (options.tcp_keep_alive_interval.count() > 0) {
      base.keep_alive.interval = WholeSecondsAtLeastOne(options.tcp_keep_alive_interval);
    }
  }
  // An explicit udp_fragment wins over the component's default. With the option unset and a
  // default of false, for example, DontFragment joins both chains.
  bool fragment = options.udp_fragment.value_or(options.udp_fragment_default);
  if (!fragment) {
    dial_chain.Append(DontFragment());
    listen_chain.Append(DontFragment());
  }
  // Taken after the last Append to dial_chain, so the four records made from base carry all of its
  // controls. A new dial control has to be added above this point.
  base.controls = dial_chain;
  base.disable_tfo = !options.tcp_fast_open;
  base.netns = options.netns;
  // Stored as a callback so that the adapter list is fetched when it is needed, not frozen at
  // construction.
  if (auto nm = d->network_manager_) base.own_interfaces = [nm] { return nm->MyInterfaces(); };
  d->dialer4_ = d->dialer6_ = d->udp_dialer4_ = d->udp_dialer6_ = base;
  d->dialer4_.multipath = options.tcp_multi_path;
  // One configured address serves three uses: the TCP record, the UDP record and the listen
  // address that ListenPacket picks. The IPv6 block does the same for its family.
  if (options.inet4_bind_address) {
    d->dialer4_.local = d->udp_dialer4_.local = d->udp_addr4_ = *options.inet4_bind_address;
  }
  if (options.inet6_bind_address) {
    d->dialer6_.local = d->udp_dialer6_.local = d->udp_addr6_ = *options.inet6_bind_address;
  }
  d->udp_listener_ = listen_chain;
  d->netns_ = options.netns;
  d->network_type_ = options.network_type;
  d->fallback_network_type_ = options.fallback_network_type;
  d->network_fallback_delay_ = options.fallback_delay;
  return d;
}

// Without a tracker the connection is returned unchanged.
StreamPtr DefaultDialer::Track(StreamPtr conn) const {
  return connection_manager_ ? connection_manager_->TrackConn(std::move(conn)) : conn;
}

DatagramSocketPtr DefaultDialer::Track(DatagramSocketPtr conn) const {
  return connection_manager_ ? connection_manager_->TrackPacketConn(std::move(conn)) : conn;
}

// Accepts only resolved destinations; a domain must have been looked up by a layer above. UDP is
// wrapped as a UdpStream, anything else goes through DialSlowContext.
Awaitable<Result<StreamPtr>> DefaultDialer::DialContext(ContextPtr ctx, std::string network,
                                                        Socksaddr destination) {
  if (!destination.IsValid()) co_return Error::New("invalid address");
  if (destination.IsFqdn()) co_return Error::New("domain not resolved");
  // Loaded atomically because a concurrent dial may clear the strategy. If that happens before
  // DialParallelInterface loads it again, that method finds none and calls back here, where the
  // plain path is taken.
  if (std::atomic_load(&network_strategy_)) {
    co_return co_await DialParallelInterface(ctx, network, destination, std::nullopt, {}, {}, Duration{});
  }
  bool v4 = destination.addr.Is4();
  if (BaseNetwork(network) == "udp") {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto sock = co_await DialUDPOnStrand(strand, v4 ? udp_dialer4_ : udp_dialer6_, ctx, destination);
    if (!sock) co_return sock.error();
    co_return Track(StreamPtr(std::make_shared<UdpStream>(std::move(sock).value())));
  }
  auto conn = co_await DialSlowContext(v4 ? dialer4_ : dialer6_, ctx, network, destination);
  if (!conn) co_return conn.error();
  co_return Track(std::move(conn).value());
}

Awaitable<Result<DatagramSocketPtr>> DefaultDialer::ListenPacket(ContextPtr ctx, Socksaddr destination) {
  if (std::atomic_load(&network_strategy_)) {
    co_return co_await ListenSerialInterfacePacket(ctx, destination, std::nullopt, {}, {}, Duration{});
  }
  ControlChain chain = udp_listener_;
  // The listener chain already holds the detection function, which there sees the address the
  // chain is given. This extra entry goes on the local chain because it is tied to one
  // destination.
  if (auto_detect_bind_func_ && destination.IsIP()) {
    // Choose the interface for the destination rather than the listen address.
    chain.Append([f = auto_detect_bind_func_, dest = destination.String()](
                     std::string_view n, std::string_view, int fd) { return f(n, dest, fd); });
  }
  std::string network;
  IPAddr local;
  // Native IPv6 uses the IPv6 bind address, and a specific IPv4 address restricts the socket to
  // "udp4". The last case covers the rest, such as an unspecified IPv4 address or a domain: it
  // keeps the general "udp" network but still takes the IPv4 bind address.
  if (destination.addr.Is6() && !destination.addr.Is4In6()) {
    network = "udp";
    local = udp_addr6_;
  } else if (destination.addr.Is4() && !destination.addr.IsUnspecified()) {
    network = "udp4";
    local = udp_addr4_;
  } else {
    network = "udp";
    local = udp_addr4_;
  }
  auto strand = tarvo::StrandFor(co_await asio::this_coro::executor);
  // Port 0 lets the system pick a free port. Without a bind address an empty string is passed
  // instead.
  auto sock =
      ListenUDP(strand, chain, network, local, local.IsValid() ? Socksaddr(local, 0).String() : "", netns_);
  if (!sock) co_return sock.error();
  // A socket for one destination is checked as a connected one is; its
  // datagrams to others go where the system sends them.
  if (network_manager_ && destination.IsIP()) {
    // Checked before Track, so a refused socket is never registered and closes when sock is
    // destroyed.
    if (Error err = RefuseRouteIntoOwnAdapters(sock->native_handle(), destination.addr,
                                               network_manager_->MyInterfaces(), netns_))
      co_return err;
  }
  co_return Track(DatagramSocketPtr(adapter::NewUdpConn(std::move(sock).value())));
}

// Empty type lists and a zero delay mean "use the dialer's own settings". An explicit strategy
// wins over the stored one, and with neither this is a plain DialContext.
Awaitable<Result<StreamPtr>> DefaultDialer::DialParallelInterface(
    ContextPtr ctx, std::string network, Socksaddr destination, std::optional<NetworkStrategy> strategy,
    std::vector<InterfaceType> interface_type, std::vector<InterfaceType> fallback_interface_type,
    Duration fallback_delay) {
  auto own = std::atomic_load(&network_strategy_);
  if (!strategy && own) strategy = *own;
  if (!strategy) co_return co_await DialContext(ctx, network, destination);
  if (interface_type.empty()) interface_type = network_type_;
  if (fallback_interface_type.empty()) fallback_interface_type = fallback_network_type_;
  if (fallback_delay.count() == 0) fallback_delay = network_fallback_delay_;

  // Select the candidates: the engine's own adapters never are.
  std::vector<NetworkInterface> candidates, primaries, fallbacks;
  int default_index = 0;
  if (network_manager_) {
    auto mine = network_manager_->MyInterfaces();
    for (auto& i : network_manager_->NetworkInterfaces()) {
      if (std::find(mine.begin(), mine.end(), i.iface.name) == mine.end()) candidates.push_back(i);
    }
    default_index = network_manager_->DefaultInterfaceIndex();
  }
  // Results keep the order of candidates, not of types: with candidates wifi then cellular, asking
  // for {cellular, wifi} still tries wifi first.
  auto of_types = [&](const std::vector<InterfaceType>& types) {
    std::vector<NetworkInterface> out;
    for (auto& c : candidates) {
      if (std::find(types.begin(), types.end(), c.Type) != types.end()) out.push_back(c);
    }
    return out;
  };
  // Requested types decide first, then the default interface. When its index is unknown (0), all
  // candidates count as primary.
  auto default_primaries = [&] {
    if (!interface_type.empty()) return of_types(interface_type);
    std::vector<NetworkInterface> out;
    for (auto& c : candidates) {
      if (c.iface.index == default_index) out.push_back(c);
    }
    return default_index == 0 ? candidates : out;
  };
  switch (*strategy) {
    case NetworkStrategy::kDefault:
      primaries = default_primaries();
      break;
    // With no types given, candidates 3, 5 and 7 and default 3 yield primaries {3} and fallbacks
    // {5, 7}. With default 0 all three are primaries and no fallback remains, so they are dialed
    // in turn without a race.
    case NetworkStrategy::kFallback:
      primaries = default_primaries();
      if (!fallback_interface_type.empty()) {
        fallbacks = of_types(fallback_interface_type);
      } else {
        for (auto& c : candidates) {
          bool is_primary = std::any_of(primaries.begin(), primaries.end(), [&](const NetworkInterface& p) {
            return p.iface.index == c.iface.index;
          });
          if (!is_primary) fallbacks.push_back(c);
        }
      }
      break;
    case NetworkStrategy::kHybrid:
      primaries = interface_type.empty() ? candidates : of_types(interface_type);
      break;
  }
  if (primaries.empty() && fallbacks.empty()) co_return Error::New("no available network interface");

  DialRecord base = BaseNetwork(network) == "tcp" ? dialer4_ : udp_dialer4_;
  // With Fast Open the connection would wait for the first write, so a dial could "succeed"
  // without showing that the interface reaches the destination.
  base.disable_tfo = true;
  // Builds a coroutine that tries one list in order and stops at the first success. The coroutine
  // reads its list from the closure's captures, so the closure must outlive the wait; in the
  // direct co_await calls below the temporary lasts until the full expression ends.
  auto dial_list = [this, base, network, destination, default_index](std::vector<NetworkInterface> list) {
    return [this, base, network, destination, default_index,
            list](ContextPtr c) -> Awaitable<Result<StreamPtr>> {
      std::vector<Error> errors;
      for (const auto& i : list) {
        // A fresh record per interface keeps one interface's bind from carrying over to the next
        // attempt. The default interface gets no extra bind.
        DialRecord rec = base;
        if (i.iface.index != default_index)
          rec.controls.Append(BindToInterfaceIndex(i.iface.name, i.iface.index));
        auto r = co_await DialSlowContext(rec, c, network, destination);
        if (r) co_return r;
        errors.push_back(Wrapf(r.error(), "dial {} ({})", i.iface.name, i.iface.index));
      }
      co_return Join(errors);
    };
  };
  // True for 15 seconds after a fallback win was recorded; the fallbacks then start after 1ns
  // instead of the usual delay. The comparison uses raw counts, so Duration must tick in
  // nanoseconds.
  bool fast = NowNanos() - network_last_fallback_.load() < kFastFallbackWindow.count();
  Result<Raced<StreamPtr>> raced = Error();
  auto close = std::function<void(StreamPtr&)>([](StreamPtr& s) { s->Close(); });
  // With only one list there is nothing to race. The flag still records which list it was, because
  // the bookkeeping below depends on it.
  if (fallbacks.empty()) {
    auto r = co_await dial_list(primaries)(ctx);
    raced = r ? Result<Raced<StreamPtr>>(Raced<StreamPtr>{std::move(r).value(), true}) : r.error();
  } else if (primaries.empty()) {
    auto r = co_await dial_list(fallbacks)(ctx);
    raced = r ? Result<Raced<StreamPtr>>(Raced<StreamPtr>{std::move(r).value(), false}) : r.error();
  } else {
    raced = co_await Race<StreamPtr>(ctx, dial_list(primaries), dial_list(fallbacks),
                                     fast ? 1ns : fallback_delay, close);
  }
  if (!raced) {
    // When the strategy was only a default, lack of permission drops it for this dialer as a
    // whole: later calls see no stored strategy, and this one is retried as a plain dial.
    if (default_network_strategy_ && SysErrorCode(raced.error()) == EPERM) {
      std::atomic_store(&network_strategy_, std::shared_ptr<const NetworkStrategy>());
      co_return co_await DialContext(ctx, network, destination);
    }
    co_return raced.error();
  }
  // A fallback win stamps the time only outside the window, so the window is not extended. A win
  // at 100s makes a dial at 110s fast; if the fallback wins again the stamp stays at 100s, and a
  // dial at 116s gives the primaries their full head start. A primary win during the window resets
  // the stamp.
  if (!fast && !raced->primary) network_last_fallback_.store(NowNanos());
  if (fast && raced->primary) network_last_fallback_.store(0);
  co_return Track(std::move(raced->conn));
}

// Returns the first socket that opens, which says nothing about whether the destination can be
// reached through it. The strategy only decides whether this path is taken; the type lists and the
// delay have no effect.
Awaitable<Result<DatagramSocketPtr>> DefaultDialer::ListenSerialInterfacePacket(
    ContextPtr ctx, Socksaddr destination, std::optional<NetworkStrategy> strategy,
    std::vector<InterfaceType> interface_type, std::vector<InterfaceType> fallback_interface_type,
    Duration fallback_delay) {
  auto own = std::atomic_load(&network_strategy_);
  if (!strategy && own) strategy = *own;
  if (!strategy) co_return co_await ListenPacket(ctx, destination);
  (void)interface_type;
  (void)fallback_interface_type;
  (void)fallback_delay;
  std::vector<NetworkInterface> candidates;
  if (network_manager_) candidates = network_manager_->NetworkInterfaces();
  // Also covers a missing network manager, which leaves candidates empty; the unguarded use of
  // network_manager_ below relies on this.
  if (candidates.empty()) co_return Error::New("no available network interface");
  std::string network = destination.addr.Is4() && !destination.addr.IsUnspecified() ? "udp4" : "udp";
  int default_index = network_manager_->DefaultInterfaceIndex();
  auto strand = tarvo::StrandFor(co_await asio::this_coro::executor);
  std::vector<Error> errors;
  for (const auto& i : candidates) {
    ControlChain chain = udp_listener_;
    // As in the dial path, only interfaces other than the default get an explicit bind, on a chain
    // built anew for each attempt.
    if (i.iface.index != default_index) chain.Append(BindToInterfaceIndex(i.iface.name, i.iface.index));
    auto sock = ListenUDP(strand, chain, network, IPAddr(), "", netns_);
    if (sock) co_return Track(DatagramSocketPtr(adapter::NewUdpConn(std::move(sock).value())));
    errors.push_back(Wrapf(sock.error(), "listen {} ({})", i.iface.name, i.iface.index));
  }
  // Reached only when every interface failed; the joined error names each one with its index.
  co_return Join(errors);
}

}  // namespace corvane::dialer
