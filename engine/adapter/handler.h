#pragma once
// What takes a flow over: the Ex handlers an inbound hands accepted
// connections and datagrams to, and the router's entry points an inbound
// calls. An inbound compiles against these alone, not the routing core's
// rule model (router.h).

#include <cstdint>
#include <vector>

#include "engine/adapter/buffer.h"
#include "engine/adapter/conn.h"
#include "engine/adapter/inbound_context.h"
#include "engine/common/context.h"
#include "engine/common/netaddr.h"

namespace corvane::adapter {

// The Ex handlers own the flow from the call on and report its end through
// on_close, exactly once; they never return an error.
class ConnectionHandlerEx {
 public:
  virtual ~ConnectionHandlerEx() = default;
  virtual void NewConnectionEx(ContextPtr ctx, StreamPtr conn, InboundContext metadata, OnClose on_close) = 0;
};

class PacketConnectionHandlerEx {
 public:
  virtual ~PacketConnectionHandlerEx() = default;
  virtual void NewPacketConnectionEx(ContextPtr ctx, PacketConnPtr conn, InboundContext metadata,
                                     OnClose on_close) = 0;
};

class PacketHandlerEx {
 public:
  virtual ~PacketHandlerEx() = default;
  virtual void NewPacketEx(PacketBuffer buffer, Socksaddr source) = 0;
};

class OOBPacketHandlerEx {
 public:
  virtual ~OOBPacketHandlerEx() = default;
  virtual void NewPacketEx(PacketBuffer buffer, std::vector<uint8_t> oob, Socksaddr source) = 0;
};

// What an inbound hands its flows to: the router, or a wrapper around it.
class ConnectionRouterEx {
 public:
  virtual ~ConnectionRouterEx() = default;
  virtual Error RouteConnection(ContextPtr ctx, StreamPtr conn, InboundContext metadata) = 0;
  virtual void RouteConnectionEx(ContextPtr ctx, StreamPtr conn, InboundContext metadata,
                                 OnClose on_close) = 0;
  virtual Error RoutePacketConnection(ContextPtr ctx, PacketConnPtr conn, InboundContext metadata) = 0;
  virtual void RoutePacketConnectionEx(ContextPtr ctx, PacketConnPtr conn, InboundContext metadata,
                                       OnClose on_close) = 0;
};

}  // namespace corvane::adapter
