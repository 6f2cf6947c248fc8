#pragma once
// Bridges from a protocol server that knows only a flow's source and
// destination to handlers that want the per-flow record.

#include <functional>
#include <memory>

#include "engine/adapter/adapter.h"
#include "engine/adapter/router.h"

namespace corvane::adapter {

class UpstreamHandlerAdapterEx {
 public:
  virtual ~UpstreamHandlerAdapterEx() = default;
  virtual void NewConnectionEx(ContextPtr ctx, StreamPtr conn, Socksaddr source, Socksaddr destination,
                               OnClose on_close) = 0;
  virtual void NewPacketConnectionEx(ContextPtr ctx, PacketConnPtr conn, Socksaddr source,
                                     Socksaddr destination, OnClose on_close) = 0;
};

// Source, destination and protocol of a flow, as older servers pass them.
struct FlowMetadata {
  std::string Protocol;
  Socksaddr Source;
  Socksaddr Destination;
};

class UpstreamHandlerAdapter {
 public:
  virtual ~UpstreamHandlerAdapter() = default;
  virtual Error NewConnection(ContextPtr ctx, StreamPtr conn, FlowMetadata metadata) = 0;
  virtual void NewError(ContextPtr ctx, Error err) = 0;
  virtual Error NewPacketConnection(ContextPtr ctx, PacketConnPtr conn, FlowMetadata metadata) = 0;
};

using StreamHandlerFunc = std::function<void(ContextPtr, StreamPtr, InboundContext, OnClose)>;
using PacketHandlerFunc = std::function<void(ContextPtr, PacketConnPtr, InboundContext, OnClose)>;

// Each flow gets a copy of `metadata`; a valid given source or destination
// replaces the copied one.
std::shared_ptr<UpstreamHandlerAdapterEx> NewUpstreamHandlerEx(InboundContext metadata,
                                                               StreamHandlerFunc stream,
                                                               PacketHandlerFunc packet);
// The same with a copy of the record in each call's context (a zero record
// when it has none).
std::shared_ptr<UpstreamHandlerAdapterEx> NewUpstreamContextHandlerEx(StreamHandlerFunc stream,
                                                                      PacketHandlerFunc packet);
// Every flow goes to the router's Ex routes.
std::shared_ptr<UpstreamHandlerAdapterEx> NewRouteContextHandlerEx(
    std::shared_ptr<ConnectionRouterEx> router);

using LegacyStreamHandlerFunc = std::function<Error(ContextPtr, StreamPtr, InboundContext)>;
using LegacyPacketHandlerFunc = std::function<Error(ContextPtr, PacketConnPtr, InboundContext)>;
using ErrorHandlerFunc = std::function<void(ContextPtr, Error)>;
std::shared_ptr<UpstreamHandlerAdapter> NewUpstreamHandler(InboundContext metadata,
                                                           LegacyStreamHandlerFunc stream,
                                                           LegacyPacketHandlerFunc packet,
                                                           ErrorHandlerFunc error_handler);

// The record's source and destination, IPv4-mapped addresses unmapped; no protocol.
FlowMetadata UpstreamMetadata(const InboundContext& metadata);

}  // namespace corvane::adapter
