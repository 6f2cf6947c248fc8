#pragma once
// The contracts every engine subsystem meets: components (inbounds, outbounds,
// endpoints, services), the handlers a listener hands flows to, and the
// optional start hooks of older components. Flow types are in conn.h.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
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
