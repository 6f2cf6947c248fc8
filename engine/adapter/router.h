#pragma once
// Contracts of the routing core, the DNS parts and the internal services that
// the engine instance creates and starts. Their behaviour belongs to the
// implementing subsystems.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/handler.h"
#include "engine/common/netaddr.h"
#include "engine/constant/network.h"
#include "engine/option/rule.h"
#include "engine/option/rule_dns.h"
#include "engine/option/rule_set.h"

namespace corvane::dns {
class Message;  // a parsed DNS message
}

namespace corvane::adapter {

class Rule;
class RuleSet;
class DNSTransport;

class ConnectionTracker {
 public:
  virtual ~ConnectionTracker() = default;
  virtual StreamPtr RoutedConnection(ContextPtr ctx, StreamPtr conn, const InboundContext& metadata,
                                     std::shared_ptr<Rule> matched, OutboundPtr outbound) = 0;
  virtual PacketConnPtr RoutedPacketConnection(ContextPtr ctx, PacketConnPtr conn,
                                               const InboundContext& metadata, std::shared_ptr<Rule> matched,
                                               OutboundPtr outbound) = 0;
};

class Router : public Lifecycle, public ConnectionRouterEx {
 public:
  // Parses the route rules and rule-set declarations, before anything starts.
  virtual Error Initialize(const std::vector<option::Rule>& rules,
                           const std::vector<option::RuleSet>& rule_sets) = 0;
  virtual void AppendTracker(std::shared_ptr<ConnectionTracker> tracker) = 0;
  virtual bool NeedFindProcess() const = 0;
  virtual void ResetNetwork() = 0;
  virtual std::optional<std::shared_ptr<RuleSet>> RuleSetByTag(const std::string& tag) const = 0;
  virtual std::vector<std::shared_ptr<Rule>> Rules() const = 0;
  // Asked by a packet-level inbound before it accepts a new flow: an error
  // refuses it, a destination routes its raw packets there, neither accepts
  // it for routing as usual. route_context is given for ICMP echo flows only.
  virtual asio::awaitable<Result<DirectRouteDestinationPtr>> PreMatch(InboundContext /*metadata*/,
                                                                      DirectRouteContextPtr /*route_context*/,
                                                                      std::chrono::nanoseconds /*timeout*/,
                                                                      bool /*support_bypass*/) {
    co_return Error::New("pre-match is not supported by this router");
  }
};
using RouterPtr = std::shared_ptr<Router>;

// Something that dials: what the connection manager takes for a flow.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual asio::awaitable<Result<StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                         Socksaddr destination) = 0;
  virtual asio::awaitable<Result<DatagramSocketPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination) = 0;
};

class ConnectionManager : public Lifecycle {
 public:
  virtual void CloseAll() = 0;
  virtual int Count() const = 0;
  virtual void NewConnection(ContextPtr ctx, std::shared_ptr<Dialer> dialer, StreamPtr conn,
                             InboundContext metadata, OnClose on_close) = 0;
  virtual void NewPacketConnection(ContextPtr ctx, std::shared_ptr<Dialer> dialer, PacketConnPtr conn,
                                   InboundContext metadata, OnClose on_close) = 0;
};

// One network interface as the network manager sees it.
struct NetworkInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::string hardware_addr;
  uint32_t flags = 0;
  std::vector<Prefix> addresses;  // each address with its subnet length
  constant::InterfaceType type{constant::InterfaceTypeOther};
  bool expensive = false;
  bool constrained = false;
};

struct WIFIState {
  std::string ssid;
  std::string bssid;  // normalised
};

class NetworkManager : public Lifecycle {
 public:
  virtual bool AutoDetectInterface() const = 0;
  virtual void ResetNetwork() = 0;
  virtual void Initialize(const std::vector<std::shared_ptr<RuleSet>>& rule_sets) = 0;

  // Network state read by rule items on every match; each guards its own data.
  // Every interface the finder knows.
  virtual std::vector<NetworkInterface> InterfaceFinder() const { return {}; }
  // The interfaces that can carry traffic (empty before the first update).
  virtual std::vector<NetworkInterface> NetworkInterfaces() const { return {}; }
  // The interface holding the default route, if any.
  virtual std::optional<NetworkInterface> DefaultNetworkInterface() const { return std::nullopt; }
  // Names of the devices the engine's own TUN inbounds opened.
  virtual std::vector<std::string> MyInterfaces() const { return {}; }
  // A TUN inbound's device joins (and, closed, leaves) that list.
  virtual void RegisterMyInterface(const std::string& /*name*/) {}
  virtual void UnregisterMyInterface(const std::string& /*name*/) {}
  virtual adapter::WIFIState WIFIState() const { return {}; }
  // The mark every socket the dialers open from now on carries, so that the
  // system's firewall can tell the engine's own traffic.
  virtual uint32_t AutoRedirectOutputMark() const { return 0; }
  virtual Error RegisterAutoRedirectOutputMark(uint32_t /*mark*/) {
    return Error::New("no network manager marks the engine's sockets");
  }
};

// How one query is to be answered; empty fields leave the choice to the DNS
// rules and the router's defaults.
struct DNSQueryOptions {
  std::shared_ptr<DNSTransport> Transport;  // when set, no rule is asked
  option::DomainStrategy Strategy = option::DomainStrategy::kAsIs;
  uint8_t LookupStrategy = 0;  // overrides Strategy in Lookup when set
  bool DisableCache = false;
  std::optional<uint32_t> RewriteTTL;
  Prefix ClientSubnet;  // unset when not valid
};

class DNSRouter : public Lifecycle {
 public:
  virtual Error Initialize(const std::vector<option::DNSRule>& rules) = 0;
  // The answer to a query; the query's flow record travels in the context.
  virtual asio::awaitable<Result<std::shared_ptr<dns::Message>>> Exchange(
      ContextPtr ctx, std::shared_ptr<dns::Message> message, DNSQueryOptions options) = 0;
  // A non-empty address list on success.
  virtual asio::awaitable<Result<std::vector<IPAddr>>> Lookup(ContextPtr ctx, std::string domain,
                                                              DNSQueryOptions options) = 0;
  virtual void ClearCache() = 0;
  virtual void ResetNetwork() = 0;
  // The name whose answer held the address, when reverse mapping is on.
  virtual std::optional<std::string> LookupReverseMapping(const IPAddr&) const { return std::nullopt; }
};

// The address store of the fake-address DNS server.
class FakeIPStore {
 public:
  virtual ~FakeIPStore() = default;
  // Whether the address lies in the fake range.
  virtual bool Contains(const IPAddr& address) const = 0;
  // The name the address was handed out for.
  virtual std::optional<std::string> Lookup(const IPAddr& address) const = 0;
};

class DNSTransport : public virtual Component, public virtual Lifecycle {
 public:
  virtual std::vector<std::string> Dependencies() const = 0;
  virtual asio::awaitable<Result<std::shared_ptr<dns::Message>>> Exchange(
      ContextPtr ctx, std::shared_ptr<dns::Message> message) = 0;
  virtual void Reset() = 0;
};
using DNSTransportPtr = std::shared_ptr<DNSTransport>;

class DNSTransportManager : public Lifecycle {
 public:
  using Fallback = std::function<Result<DNSTransportPtr>()>;
  // Makes the default server when none is configured.
  virtual void Initialize(Fallback fallback) = 0;
  virtual Error Create(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                       const std::string& tag, const std::string& type,
                       std::shared_ptr<option::Record> options) = 0;
  virtual DNSTransportPtr Default() = 0;
  virtual std::optional<DNSTransportPtr> Transport(const std::string& tag) = 0;
  virtual std::vector<DNSTransportPtr> Transports() = 0;
  // The fake-address server's store, when one is configured.
  virtual std::shared_ptr<FakeIPStore> FakeIP() const { return nullptr; }
};

class CertificateStore : public LifecycleService {};
class CacheFile : public LifecycleService {
 public:
  // The control API's mode for this profile, empty when none is stored.
  virtual std::string LoadMode() { return {}; }
  virtual Error StoreMode(const std::string&) { return {}; }
  // Whether the fake-address server keeps its allocations here ("store_fakeip").
  virtual bool StoreFakeIP() const { return false; }
  // The member a group had selected (bucket "selected"), empty when none is stored.
  virtual std::string LoadSelected(const std::string&) { return {}; }
  virtual Error StoreSelected(const std::string&, const std::string&) { return {}; }
};
class ClashServer : public LifecycleService, public ConnectionTracker {
 public:
  virtual std::string Mode() const = 0;
  virtual std::vector<std::string> ModeList() const = 0;
  // Its URL-test history, which the groups use when the engine has none.
  virtual std::shared_ptr<URLTestHistoryStorage> HistoryStorage() { return nullptr; }
};
class V2RayServer : public LifecycleService {
 public:
  virtual std::shared_ptr<ConnectionTracker> StatsService() = 0;
};

}  // namespace corvane::adapter
