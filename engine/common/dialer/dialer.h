#pragma once
// The dialer stack: the socket dialer at the bottom, a detour through another
// outbound, a resolving layer on top, and the constructor that picks them from
// a component's dial options.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/router.h"
#include "engine/common/dialer/control.h"
#include "engine/common/dialer/socket.h"
#include "engine/option/dial.h"

namespace corvane::adapter {
class OutboundManager;
}

namespace corvane::dialer {

using adapter::DatagramSocketPtr;
using adapter::StreamPtr;
using option::InterfaceType;
using option::NetworkStrategy;

// A dialer that wraps another answers Upstream with it.
class WithUpstream {
 public:
  virtual ~WithUpstream() = default;
  virtual std::shared_ptr<adapter::Dialer> Upstream() = 0;
};

// A dialer that can choose network interfaces by strategy.
class ParallelInterfaceDialer : public virtual adapter::Dialer {
 public:
  virtual Awaitable<Result<StreamPtr>> DialParallelInterface(
      ContextPtr ctx, std::string network, Socksaddr destination, std::optional<NetworkStrategy> strategy,
      std::vector<InterfaceType> interface_type, std::vector<InterfaceType> fallback_interface_type,
      Duration fallback_delay) = 0;
  virtual Awaitable<Result<DatagramSocketPtr>> ListenSerialInterfacePacket(
      ContextPtr ctx, Socksaddr destination, std::optional<NetworkStrategy> strategy,
      std::vector<InterfaceType> interface_type, std::vector<InterfaceType> fallback_interface_type,
      Duration fallback_delay) = 0;
};

// A dialer that takes resolved addresses itself (the direct outbound).
class ParallelNetworkDialer {
 public:
  virtual ~ParallelNetworkDialer() = default;
  virtual Awaitable<Result<StreamPtr>> DialParallelNetwork(
      ContextPtr ctx, std::string network, Socksaddr destination, std::vector<IPAddr> addresses,
      std::optional<NetworkStrategy> strategy, std::vector<InterfaceType> interface_type,
      std::vector<InterfaceType> fallback_interface_type, Duration fallback_delay) = 0;
  struct Listened {
    DatagramSocketPtr conn;
    IPAddr address;
  };
  virtual Awaitable<Result<Listened>> ListenSerialNetworkPacket(
      ContextPtr ctx, Socksaddr destination, std::vector<IPAddr> addresses,
      std::optional<NetworkStrategy> strategy, std::vector<InterfaceType> interface_type,
      std::vector<InterfaceType> fallback_interface_type, Duration fallback_delay) = 0;
};

// A dialer that resolves a domain destination itself and tells which address
// its packet socket was opened for, so that answers can be shown as coming
// from the domain the client addressed.
class PacketDialerWithDestination {
 public:
  virtual ~PacketDialerWithDestination() = default;
  struct Listened {
    DatagramSocketPtr conn;
    std::optional<IPAddr> address;  // none when nothing was resolved
  };
  virtual Awaitable<Result<Listened>> ListenPacketWithDestination(ContextPtr ctx, Socksaddr destination) = 0;
};

// Answered by the direct outbound: true when it has no dial fields of its own.
class DirectDialer {
 public:
  virtual ~DirectDialer() = default;
  virtual bool IsEmpty() const = 0;
};

// What the dialers use of the network manager, registered in the context's
// service map by whoever implements it.
struct NetworkOptions {
  std::string BindInterface;
  uint32_t RoutingMark = 0;
  std::string DomainResolver;
  struct QueryOptions {
    option::DomainStrategy Strategy = option::DomainStrategy::kAsIs;
    bool DisableCache = false;
    std::optional<uint32_t> RewriteTTL;
    Prefix ClientSubnet;
  } DomainResolveOptions;
  std::optional<NetworkStrategy> Strategy;
  std::vector<InterfaceType> NetworkType;
  std::vector<InterfaceType> FallbackNetworkType;
  Duration FallbackDelay{};
};

struct NetworkInterface {
  Interface iface;
  InterfaceType Type = InterfaceType::kOther;
};

class DialerNetworkManager {
 public:
  virtual ~DialerNetworkManager() = default;
  virtual NetworkOptions DefaultOptions() const = 0;
  virtual bool AutoDetectInterface() const = 0;
  // The per-socket interface choice, or nullptr without an interface monitor.
  virtual Control AutoDetectInterfaceFunc() const = 0;
  virtual uint32_t AutoRedirectOutputMark() const = 0;
  virtual InterfaceLookup InterfaceFinder() const = 0;
  // Candidates for interface strategies (filled only by a platform interface).
  virtual std::vector<NetworkInterface> NetworkInterfaces() const = 0;
  // Names of the engine's own adapters, and the default interface's index (0: unknown).
  virtual std::vector<std::string> MyInterfaces() const = 0;
  virtual int DefaultInterfaceIndex() const = 0;
};

// Tracks every connection the dialers make so a network reset can close them.
class DialerConnectionTracker {
 public:
  virtual ~DialerConnectionTracker() = default;
  virtual StreamPtr TrackConn(StreamPtr conn) = 0;
  virtual DatagramSocketPtr TrackPacketConn(DatagramSocketPtr conn) = 0;
};

// DNS settings the resolving layer queries with: the DNS router's own.
using DNSQueryOptions = adapter::DNSQueryOptions;

// What the dialers use of the DNS router and the DNS transport manager,
// registered in the context's service map.
class DialerDNSRouter {
 public:
  virtual ~DialerDNSRouter() = default;
  // A non-empty list on success.
  virtual Awaitable<Result<std::vector<IPAddr>>> Lookup(ContextPtr ctx, std::string domain,
                                                        DNSQueryOptions options) = 0;
};

class DialerDNSTransportManager {
 public:
  virtual ~DialerDNSTransportManager() = default;
  virtual std::shared_ptr<adapter::DNSTransport> Transport(const std::string& tag) const = 0;
  virtual std::shared_ptr<adapter::DNSTransport> Default() const = 0;
  virtual size_t Count() const = 0;
};

// The socket dialer.
class DefaultDialer final : public ParallelInterfaceDialer,
                            public std::enable_shared_from_this<DefaultDialer> {
 public:
  Awaitable<Result<StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                           Socksaddr destination) override;
  Awaitable<Result<DatagramSocketPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination) override;
  Awaitable<Result<StreamPtr>> DialParallelInterface(ContextPtr ctx, std::string network,
                                                     Socksaddr destination,
                                                     std::optional<NetworkStrategy> strategy,
                                                     std::vector<InterfaceType> interface_type,
                                                     std::vector<InterfaceType> fallback_interface_type,
                                                     Duration fallback_delay) override;
  Awaitable<Result<DatagramSocketPtr>> ListenSerialInterfacePacket(
      ContextPtr ctx, Socksaddr destination, std::optional<NetworkStrategy> strategy,
      std::vector<InterfaceType> interface_type, std::vector<InterfaceType> fallback_interface_type,
      Duration fallback_delay) override;

  // The listen chain, for sockets a component opens itself.
  Control WireGuardControl() const { return udp_listener_.AsControl(); }
  // The IPv4 TCP record for an IPv4 destination, the IPv6 one otherwise.
  const DialRecord& DialerForICMPDestination(const IPAddr& destination) const {
    return destination.Is4() ? dialer4_ : dialer6_;
  }

 private:
  friend Result<std::shared_ptr<DefaultDialer>> NewDefaultWithPhysicalNetwork(ContextPtr,
                                                                              const option::DialerOptions&,
                                                                              const std::string&);
  StreamPtr Track(StreamPtr conn) const;
  DatagramSocketPtr Track(DatagramSocketPtr conn) const;

  DialRecord dialer4_, dialer6_, udp_dialer4_, udp_dialer6_;
  ControlChain udp_listener_;
  IPAddr udp_addr4_, udp_addr6_;
  std::string netns_;
  Control auto_detect_bind_func_;
  std::shared_ptr<DialerConnectionTracker> connection_manager_;
  std::shared_ptr<DialerNetworkManager> network_manager_;
  std::shared_ptr<const NetworkStrategy> network_strategy_;  // atomically replaced
  bool default_network_strategy_ = false;
  std::vector<InterfaceType> network_type_, fallback_network_type_;
  Duration network_fallback_delay_{};
  std::atomic<int64_t> network_last_fallback_{0};
};

Result<std::shared_ptr<DefaultDialer>> NewDefaultWithPhysicalNetwork(ContextPtr ctx,
                                                                     const option::DialerOptions& options,
                                                                     const std::string& physical_network);
Result<std::shared_ptr<DefaultDialer>> NewDefault(ContextPtr ctx, const option::DialerOptions& options);

// A stream that connects with its first write, sending those bytes with the
// connection request when the record allows Fast Open; otherwise a plain dial.
Awaitable<Result<StreamPtr>> DialSlowContext(DialRecord rec, ContextPtr ctx, std::string network,
                                             Socksaddr destination);

// The resolving layer: domains are looked up with the DNS router, then dialed
// serially or as an address-family race.
class ResolveDialer : public virtual adapter::Dialer, public WithUpstream {
 public:
  virtual DNSQueryOptions QueryOptions() const = 0;
};

std::shared_ptr<ResolveDialer> NewResolveDialer(ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer,
                                                bool parallel, std::string server,
                                                DNSQueryOptions query_options, Duration fallback_delay);

// Forwards to the outbound with the tag, looked up once on first use.
class DetourDialer final : public adapter::Dialer, public WithUpstream {
 public:
  DetourDialer(std::shared_ptr<adapter::OutboundManager> manager, std::string detour, bool legacy_dns_dialer);
  Result<adapter::OutboundPtr> Dialer();
  Awaitable<Result<StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                           Socksaddr destination) override;
  Awaitable<Result<DatagramSocketPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination) override;
  std::shared_ptr<adapter::Dialer> Upstream() override;

 private:
  void Init();
  std::shared_ptr<adapter::OutboundManager> outbound_manager_;
  std::string detour_;
  bool legacy_dns_dialer_;
  adapter::OutboundPtr dialer_;
  std::once_flag init_once_;
  Error init_err_;
};

// Forwards to the outbound manager's current default outbound on every call.
class DefaultOutboundDialer final : public adapter::Dialer, public WithUpstream {
 public:
  explicit DefaultOutboundDialer(std::shared_ptr<adapter::OutboundManager> manager)
      : outbound_(std::move(manager)) {}
  Awaitable<Result<StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                           Socksaddr destination) override;
  Awaitable<Result<DatagramSocketPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination) override;
  std::shared_ptr<adapter::Dialer> Upstream() override;

 private:
  std::shared_ptr<adapter::OutboundManager> outbound_;
};

struct Options {
  ContextPtr Context;
  option::DialerOptions Options;
  bool RemoteIsDomain = false;
  std::string PhysicalNetwork;
  bool DirectResolver = false;
  bool ResolverOnDetour = false;
  bool NewDialer = false;
  bool LegacyDNSDialer = false;
  bool DirectOutbound = false;
};

Result<std::shared_ptr<adapter::Dialer>> NewWithOptions(const Options& options);
Result<std::shared_ptr<adapter::Dialer>> New(ContextPtr ctx, const option::DialerOptions& options,
                                             bool remote_is_domain);
std::shared_ptr<DetourDialer> NewDetour(std::shared_ptr<adapter::OutboundManager> manager, std::string detour,
                                        bool legacy_dns_dialer);
std::shared_ptr<DefaultOutboundDialer> NewDefaultOutbound(const ContextPtr& ctx);
// Resolves a detour found down the Upstream chain now.
Error InitializeDetour(std::shared_ptr<adapter::Dialer> dialer);

// Serial and family-race dialing over resolved addresses (IP destination: that one address).
Awaitable<Result<StreamPtr>> DialSerialNetwork(ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer,
                                               std::string network, Socksaddr destination,
                                               std::vector<IPAddr> addresses,
                                               std::optional<NetworkStrategy> strategy,
                                               std::vector<InterfaceType> interface_type,
                                               std::vector<InterfaceType> fallback_interface_type,
                                               Duration fallback_delay);
Awaitable<Result<StreamPtr>> DialParallelNetwork(ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer,
                                                 std::string network, Socksaddr destination,
                                                 std::vector<IPAddr> addresses, bool prefer_ipv6,
                                                 std::optional<NetworkStrategy> strategy,
                                                 std::vector<InterfaceType> interface_type,
                                                 std::vector<InterfaceType> fallback_interface_type,
                                                 Duration fallback_delay);
Awaitable<Result<ParallelNetworkDialer::Listened>> ListenSerialNetworkPacket(
    ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer, Socksaddr destination,
    std::vector<IPAddr> addresses, std::optional<NetworkStrategy> strategy,
    std::vector<InterfaceType> interface_type, std::vector<InterfaceType> fallback_interface_type,
    Duration fallback_delay);

}  // namespace corvane::dialer
