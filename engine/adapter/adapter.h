#pragma once
// The contracts every engine subsystem meets: components (inbounds, outbounds,
// endpoints, services), the handlers a listener hands flows to, and the
// optional start hooks of older components. Flow types are in conn.h.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/adapter/handler.h"
#include "engine/adapter/inbound_context.h"
#include "engine/adapter/lifecycle.h"
#include "engine/common/context.h"
#include "engine/common/error.h"
#include "engine/common/netaddr.h"

namespace corvane::adapter {

// What every component answers: its type name and its tag.
class Component {
 public:
  virtual ~Component() = default;
  virtual std::string Tag() const = 0;
  virtual std::string Type() const = 0;
};

class Inbound : public virtual Component, public virtual Lifecycle {};
using InboundPtr = std::shared_ptr<Inbound>;

class TCPInjectableInbound : public Inbound, public ConnectionHandlerEx {};
class UDPInjectableInbound : public Inbound, public PacketConnectionHandlerEx {};

class Outbound : public virtual Component {
 public:
  // Tags that must be started before this outbound.
  virtual std::vector<std::string> Dependencies() const = 0;
  virtual asio::awaitable<Result<StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                         Socksaddr destination) = 0;
  virtual asio::awaitable<Result<DatagramSocketPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination) = 0;
  // "tcp", "udp".
  virtual std::vector<std::string> Network() const = 0;
};
using OutboundPtr = std::shared_ptr<Outbound>;

// Raw packets of one flow routed at packet level (an ICMP echo from a TUN
// device): the inbound's way back to the client...
class DirectRouteContext {
 public:
  virtual ~DirectRouteContext() = default;
  // One whole IP packet towards the client.
  virtual Error WritePacket(PacketBuffer packet) = 0;
};
using DirectRouteContextPtr = std::shared_ptr<DirectRouteContext>;

// ...and the outbound's way on to the destination.
class DirectRouteDestination {
 public:
  virtual ~DirectRouteDestination() = default;
  // One whole IP packet from the client.
  virtual Error WritePacket(PacketBuffer packet) = 0;
  virtual Error Close() = 0;
  virtual bool IsClosed() const = 0;
};
using DirectRouteDestinationPtr = std::shared_ptr<DirectRouteDestination>;

// An outbound that can carry a flow's raw packets.
class DirectRouteOutbound : public virtual Outbound {
 public:
  virtual Result<DirectRouteDestinationPtr> NewDirectRouteConnection(const InboundContext& metadata,
                                                                     DirectRouteContextPtr route_context,
                                                                     std::chrono::nanoseconds timeout) = 0;
};

class OutboundWithMultiplex : public virtual Outbound {
 public:
  virtual bool MultiplexEnabled() const = 0;
};

class OutboundWithPreferredRoutes : public virtual Outbound {
 public:
  virtual bool PreferredAddress(const IPAddr& address) const = 0;
  virtual bool PreferredDomain(const std::string& domain) const = 0;
};

class OutboundGroup : public virtual Outbound {
 public:
  virtual std::vector<std::string> All() const = 0;
  // The selected member's tag.
  virtual std::string Now() const = 0;
};

// The latest delay measured through an outbound.
struct URLTestHistory {
  std::chrono::system_clock::time_point time;
  uint16_t delay = 0;  // milliseconds
};

// Delays by outbound tag, shared by the URL-test groups and the control API;
// safe from any thread.
class URLTestHistoryStorage {
 public:
  virtual ~URLTestHistoryStorage() = default;
  virtual std::optional<URLTestHistory> LoadURLTestHistory(const std::string& tag) = 0;
  virtual void StoreURLTestHistory(const std::string& tag, URLTestHistory history) = 0;
  virtual void DeleteURLTestHistory(const std::string& tag) = 0;
};

class URLTestGroup : public virtual OutboundGroup {
 public:
  virtual asio::awaitable<Result<std::map<std::string, uint16_t>>> URLTest(ContextPtr ctx) = 0;
};

// An endpoint is an outbound that also lives through the start stages, and is
// found as an inbound or an outbound by tag.
class Endpoint : public Inbound, public virtual Outbound {};
using EndpointPtr = std::shared_ptr<Endpoint>;

class Service : public virtual Component, public virtual Lifecycle {};
using ServicePtr = std::shared_ptr<Service>;

// Called by the network manager after the default interface changed.
class InterfaceUpdateListener {
 public:
  virtual ~InterfaceUpdateListener() = default;
  virtual void InterfaceUpdated() = 0;
};

// The kind's word in display names: "inbound", "outbound", "endpoint", "service".
// kind/type[tag], as in outbound/hysteria2[game-transport].
std::string DisplayName(std::string_view kind, const Component& component);

// The selected member of a group (one level), else the outbound's tag.
std::string OutboundTag(const Outbound& outbound);

// An access-point address as six lower-case hex octets joined by ":" when the
// text is one (in common MAC notation or as 12 bare hex digits), else the text
// trimmed.
std::string NormalizeWIFIBSSID(std::string_view text);

}  // namespace corvane::adapter
